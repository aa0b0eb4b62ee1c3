// The plain forwards: every argument reaches the token module unchanged, and its result
// reaches the host unchanged, one call at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/host_fixture.h"
#include "support/entry_calls.h"
#include "support/test_os.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kctest {
namespace {

const std::set<std::string> kPlainForwards = {
    "C_GetSlotInfo",       "C_GetMechanismList",   "C_GetMechanismInfo",   "C_InitToken",
    "C_InitPIN",           "C_CloseSession",       "C_GetSessionInfo",     "C_GetOperationState",
    "C_SetOperationState", "C_Logout",             "C_CopyObject",         "C_GetObjectSize",
    "C_GetAttributeValue", "C_FindObjects",        "C_FindObjectsFinal",   "C_EncryptInit",
    "C_Encrypt",           "C_EncryptUpdate",      "C_EncryptFinal",       "C_DecryptInit",
    "C_Decrypt",           "C_DecryptUpdate",      "C_DecryptFinal",       "C_DigestInit",
    "C_Digest",            "C_DigestUpdate",       "C_DigestKey",          "C_DigestFinal",
    "C_SignInit",          "C_Sign",               "C_SignUpdate",         "C_SignFinal",
    "C_SignRecoverInit",   "C_SignRecover",        "C_VerifyInit",         "C_Verify",
    "C_VerifyUpdate",      "C_VerifyFinal",        "C_VerifyRecoverInit",  "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
    "C_GenerateKey",       "C_GenerateKeyPair",    "C_WrapKey",            "C_UnwrapKey",
    "C_DeriveKey",         "C_GenerateRandom",     "C_GetFunctionStatus",  "C_CancelFunction",
};

// The fakes answer as each test scripts them: no token model, no dialog module.
class Forwards : public HostFixture {
 protected:
  Forwards() : HostFixture(Setting().WithoutTokenModel().WithoutDialogModule()) {}
};

TEST_F(Forwards, EachPlainForwardPassesEveryArgumentAndTheTokensResultUnchanged) {
  ASSERT_EQ(kPlainForwards.size(), 52u);
  size_t checked = 0;
  for (const EntryCall& entry : AllEntries()) {
    const std::string name = NameOf(entry.id);
    if (kPlainForwards.count(name) == 0) continue;
    // A result of the token's own that the wrapper has no reason to produce.
    const CK_RV answer = CKR_VENDOR_DEFINED + 0x100 + entry.id;
    FakeToken::Answer(entry.id, answer);
    ClearCalls();

    std::vector<uintptr_t> sent;
    EXPECT_EQ(entry.callWithSeed(wrapper, entry.id + 1, sent), answer) << name;

    auto calls = TokenCalls();
    ASSERT_EQ(calls.size(), 1u) << name << "\n" << Describe(calls);
    EXPECT_EQ(calls[0].id, entry.id) << name;
    ASSERT_EQ(calls[0].argc, sent.size()) << name;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(calls[0].args[i], sent[i]) << name << " argument " << i;
    ++checked;
  }
  EXPECT_EQ(checked, kPlainForwards.size());
}

TEST_F(Forwards, SeedRandomReportsOkWhateverTheTokenSaysAndStillReachesIt) {
  FakeToken::Answer(&CK_FUNCTION_LIST::C_SeedRandom, CKR_RANDOM_SEED_NOT_SUPPORTED);
  CK_BYTE seed[20] = {1, 2, 3};

  EXPECT_EQ(wrapper->C_SeedRandom(42, seed, sizeof(seed)), CKR_OK);

  auto calls = CallsTo(&CK_FUNCTION_LIST::C_SeedRandom);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(calls[0], 0), 42u);
  EXPECT_EQ(arg<CK_BYTE_PTR>(calls[0], 1), seed);
  EXPECT_EQ(arg<CK_ULONG>(calls[0], 2), sizeof(seed));
}

TEST_F(Forwards, WhatTheTokenWritesThroughTheHostsPointersReachesTheHost) {
  // A length query: no signature buffer, the length comes back through the host's pointer.
  FakeToken::On(&CK_FUNCTION_LIST::C_Sign, [](const kcf_call& call) {
    *arg<CK_ULONG_PTR>(call, 4) = 256;
    return CKR_OK;
  });
  CK_BYTE data[4] = {};
  CK_ULONG length = 0;

  EXPECT_EQ(wrapper->C_Sign(9, data, sizeof(data), nullptr, &length), CKR_OK);

  EXPECT_EQ(length, 256u);
  auto calls = CallsTo(&CK_FUNCTION_LIST::C_Sign);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(arg<CK_BYTE_PTR>(calls[0], 3), nullptr);
  EXPECT_EQ(arg<CK_ULONG_PTR>(calls[0], 4), &length);
}

TEST_F(Forwards, CallsFromTwoThreadsReachTheTokenOneAfterTheOther) {
  // Each call stays inside the token a little, so that overlapping calls would be seen.
  auto slow = [](const kcf_call&) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return CKR_OK;
  };
  FakeToken::On(&CK_FUNCTION_LIST::C_Encrypt, slow);
  FakeToken::On(&CK_FUNCTION_LIST::C_Decrypt, slow);
  constexpr int kCallsEach = 200;
  std::atomic<bool> go{false};
  auto run = [&](bool encrypt) {
    while (!go) std::this_thread::yield();
    CK_BYTE in[8] = {}, out[8] = {};
    for (int i = 0; i < kCallsEach; ++i) {
      CK_ULONG length = sizeof(out);
      if (encrypt) wrapper->C_Encrypt(1, in, sizeof(in), out, &length);
      else wrapper->C_Decrypt(2, in, sizeof(in), out, &length);
    }
  };
  std::thread a(run, true), b(run, false);
  go = true;
  a.join();
  b.join();

  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Encrypt).size(), size_t{kCallsEach});
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Decrypt).size(), size_t{kCallsEach});
  EXPECT_EQ(Overlaps(), 0u);
}

#ifndef _WIN32
// A thread of a forked child that calls the wrapper: whether its call came back.
struct ChildCaller {
  CK_FUNCTION_LIST* wrapper;
  pthread_t goneHostThread;
  std::atomic<bool> hasGoneThreadsId{false};
  std::atomic<bool> returned{false};

  static void* Run(void* arg) {
    auto* self = static_cast<ChildCaller*>(arg);
    self->hasGoneThreadsId = pthread_equal(pthread_self(), self->goneHostThread) != 0;
    CK_BYTE random[4];
    self->wrapper->C_GenerateRandom(1, random, sizeof(random));
    self->returned = true;
    return nullptr;
  }
};

// A host thread is inside a token call, holding the wrapper's lock, when another thread forks.
// In the child that thread is gone, and the token module is left in the middle of its call; a
// new thread there, given the gone thread's pthread_t by the system, must wait for the lock like
// any other instead of calling into the module as its holder. Its wait is bounded here, so that a
// thread kept out reads as the outcome expected; the child's exit status is the verdict.
TEST_F(Forwards, AThreadOfAForkedChildWaitsForTheLockThatAHostThreadGoneInTheForkHeld) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not start threads after a fork of a threaded process";
#else
  const pid_t parent = getpid();
  std::atomic<bool> inToken{false}, release{false};
  std::atomic<int> childCallsInToken{0};
  FakeToken::On(&CK_FUNCTION_LIST::C_GenerateRandom, [&](const kcf_call&) {
    if (getpid() != parent) {
      ++childCallsInToken;
      return CKR_OK;
    }
    inToken = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return CKR_OK;
  });
  pthread_t hostThreadId{};
  std::atomic<bool> idKnown{false};
  std::thread hostThread([&] {
    hostThreadId = pthread_self();
    idKnown = true;
    CK_BYTE random[4];
    wrapper->C_GenerateRandom(1, random, sizeof(random));
  });
  while (!inToken || !idKnown) std::this_thread::yield();

  const pid_t child = fork();
  if (child == 0) {
    // New threads until one has the gone thread's value (usually the first); a thread kept out
    // stays behind, waiting, and keeps its value from the next one.
    static ChildCaller callers[8];
    for (ChildCaller& caller : callers) {
      caller.wrapper = wrapper;
      caller.goneHostThread = hostThreadId;
      pthread_t thread;
      if (pthread_create(&thread, nullptr, &ChildCaller::Run, &caller) != 0) _exit(10);
      for (int waited = 0; waited < 200 && !caller.returned; ++waited) usleep(1000);
      if (caller.returned || childCallsInToken != 0) _exit(1);
      if (caller.hasGoneThreadsId) _exit(0);
    }
    _exit(0);  // no new thread had the value: none got in all the same
  }
  ASSERT_GT(child, 0);
  release = true;
  hostThread.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a thread of the child got past the lock that the gone host thread held";
#endif
}
#endif

#if KCTEST_GLOBAL_SCOPE_LOADS
// A host that loads the wrapper into the global scope: the wrapper's C_ names and the token
// module's must still not bind to each other.
class GlobalLoad : public HostFixture {
 protected:
  GlobalLoad() : HostFixture(Setting().WithoutTokenModel().WithoutDialogModule().LoadedGlobally().NotInitialized()) {}
};

TEST_F(GlobalLoad, WrapperLoadedGloballyStillReachesTheTokenModuleOncePerCall) {
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  CK_INFO info{};
  ASSERT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
  CK_BYTE out[4];
  EXPECT_EQ(wrapper->C_GenerateRandom(3, out, sizeof(out)), CKR_OK);

  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Initialize).size(), 1u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetInfo).size(), 1u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GenerateRandom).size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 7), "Kelvora");
}
#endif

}  // namespace
}  // namespace kctest
