// The object entry points when the memory they need cannot be had. Built from the product's
// own objects, with a table of this file in place of the token module, so that each allocation
// of the call can be made to fail: the override's value through the secure buffer's heap, the
// template arrays through the nothrow array allocation.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <thread>

#include "platform/os.h"
#include "support/failing_array_new.h"
#include "support/secure_buffer.h"
#include "wrapper/state.h"

namespace {

int creates = 0;
int searches = 0;

CK_RV TokenCreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  ++creates;
  return CKR_OK;
}

CK_RV TokenFindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  ++searches;
  return CKR_OK;
}

void* FailAllocation(size_t) { return nullptr; }

enum class Failing { Nothing, SecureBuffer, Arrays };

class PolicyMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    kc::os::InitializeSection(&kc::wrapperState.apiLock);
    table.C_CreateObject = TokenCreateObject;
    table.C_FindObjectsInit = TokenFindObjectsInit;
    kc::wrapperState.tokenFunctions = &table;
    kc::wrapperState.knownHost = false;
  }
  void TearDown() override { kc::wrapperState.tokenFunctions = nullptr; }

  // Runs the call with the chosen allocations failing.
  template <typename Call>
  CK_RV RunFailing(Failing failing, Call call) {
    const kc::SecureBufferHeap* runtime = kc::SetSecureBufferHeap(nullptr);
    const kc::SecureBufferHeap failingHeap = {FailAllocation, runtime->reallocate, runtime->release};
    if (failing == Failing::SecureBuffer) kc::SetSecureBufferHeap(&failingHeap);
    kctest::FailArrayAllocations(failing == Failing::Arrays);
    CK_RV rv = call();
    kctest::FailArrayAllocations(false);
    kc::SetSecureBufferHeap(nullptr);
    return rv;
  }

  static bool LockIsFree() {
    bool free = false;
    std::thread other([&] {
      free = kc::os::TryEnterSection(&kc::wrapperState.apiLock);
      if (free) kc::os::LeaveSection(&kc::wrapperState.apiLock);
    });
    other.join();
    return free;
  }

  CK_FUNCTION_LIST table = {};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG x509 = CKC_X_509;
  CK_ATTRIBUTE privateCertificate[3] = {
      {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
};

TEST_F(PolicyMemory, CreateWithoutMemoryForTheOverrideOrTheCopyReturnsHostMemoryAndCreatesNothing) {
  const struct {
    Failing failing;
    CK_RV expected;
    int creates;
  } cases[] = {{Failing::Nothing, CKR_OK, 1}, {Failing::SecureBuffer, CKR_HOST_MEMORY, 0},
               {Failing::Arrays, CKR_HOST_MEMORY, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    creates = 0;
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(RunFailing(c.failing, [&] { return C_CreateObject(1, privateCertificate, 3, &object); }), c.expected);
    EXPECT_EQ(creates, c.creates);
    EXPECT_TRUE(LockIsFree());
  }
}

TEST_F(PolicyMemory, SearchWithoutMemoryForTheFilteredTemplateReturnsHostMemoryAndSearchesNothing) {
  const struct {
    Failing failing;
    CK_RV expected;
    int searches;
  } cases[] = {{Failing::Nothing, CKR_OK, 1}, {Failing::Arrays, CKR_HOST_MEMORY, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    searches = 0;
    EXPECT_EQ(RunFailing(c.failing, [&] { return C_FindObjectsInit(1, privateCertificate, 3); }), c.expected);
    EXPECT_EQ(searches, c.searches);
    EXPECT_TRUE(LockIsFree());
  }
}

}  // namespace
