// The library life cycle as a host sees it: the function table, loading the modules on the
// first C_Initialize, C_Finalize keeping them, and the library and token information.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/host_fixture.h"
#include "support/entry_calls.h"
#include "support/test_os.h"

namespace kctest {
namespace {

// Each test loads the wrapper itself, after it has set the modules up; the fakes answer as
// scripted, without the token model unless the test installs it.
class Lifecycle : public HostFixture {
 protected:
  Lifecycle() : HostFixture(Setting().WithoutTokenModel().NotLoaded()) {}
};

TEST_F(Lifecycle, GetFunctionListGivesTheWrappersOwnTable201WithoutLoadingAnything) {
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(LoadWrapperSymbol("C_GetFunctionList"));
  ASSERT_NE(getFunctionList, nullptr);
  EXPECT_EQ(getFunctionList(nullptr), CKR_ARGUMENTS_BAD);

  CK_FUNCTION_LIST* table = nullptr;
  ASSERT_EQ(getFunctionList(&table), CKR_OK);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->version.major, 2);
  EXPECT_EQ(table->version.minor, 1);
  // Every entry is the wrapper's export of that name, in table order.
  void* const* entries = reinterpret_cast<void* const*>(&table->C_Initialize);
  for (uint32_t i = 0; i < KCF_TOKEN_FUNCTION_COUNT; ++i) {
    EXPECT_EQ(entries[i], WrapperSymbol(NameOf(i).c_str())) << NameOf(i);
  }
  EXPECT_EQ(TokenLoads(), 0u);
  EXPECT_EQ(DialogLoads(), 0u);
  EXPECT_TRUE(Calls().empty()) << Describe(Calls());
}

TEST_F(Lifecycle, FirstInitializeLoadsBothModulesAndPassesTheHostsArgumentsUnchanged) {
  wrapper = LoadWrapper();
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  FakeToken::Answer(&CK_FUNCTION_LIST::C_Initialize, CKR_OK);

  EXPECT_EQ(wrapper->C_Initialize(&args), CKR_OK);

  EXPECT_EQ(TokenLoads(), 1u);
  EXPECT_EQ(DialogLoads(), 1u);
  EXPECT_EQ(CallsTo(KCF_DLG_GetFunctionList).size(), 1u);
  auto inits = CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(arg<CK_VOID_PTR>(inits[0], 0), &args);
}

TEST_F(Lifecycle, LaterInitializeAnswersOkAndCallsNothing) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);
  ClearCalls();

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);

  EXPECT_TRUE(Calls().empty()) << Describe(Calls());
  EXPECT_EQ(TokenLoads(), 1u);
}

TEST_F(Lifecycle, InitializeReturnsTheTokenModulesFailureAndAsksItAgainNextTime) {
  wrapper = LoadWrapper();
  CK_C_INITIALIZE_ARGS first{}, second{};
  FakeToken::Queue(&CK_FUNCTION_LIST::C_Initialize, CKR_DEVICE_ERROR);

  EXPECT_EQ(wrapper->C_Initialize(&first), CKR_DEVICE_ERROR);
  EXPECT_EQ(wrapper->C_Initialize(&second), CKR_OK);
  EXPECT_EQ(wrapper->C_Initialize(&second), CKR_OK);

  // Asked again with the host's new arguments, without loading anything again; then no more.
  auto inits = CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  ASSERT_EQ(inits.size(), 2u) << Describe(Calls());
  EXPECT_EQ(arg<CK_VOID_PTR>(inits[0], 0), &first);
  EXPECT_EQ(arg<CK_VOID_PTR>(inits[1], 0), &second);
  EXPECT_EQ(TokenLoads(), 1u);
}

TEST_F(Lifecycle, AlreadyInitializedFromTheTokenModuleCountsAsInitialised) {
  wrapper = LoadWrapper();
  FakeToken::Queue(&CK_FUNCTION_LIST::C_Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED);

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);

  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Initialize).size(), 1u);
}

// The wrapper never finalises the token module, so a host that unloads the wrapper and loads it
// again finds the module still initialised by the first load.
TEST_F(Lifecycle, AWrapperLoadedAgainInTheSameProcessInitializesWithOk) {
  auto initialized = std::make_shared<bool>(false);
  FakeToken::On(&CK_FUNCTION_LIST::C_Initialize, [initialized](const kcf_call&) {
    return std::exchange(*initialized, true) ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
  });
  EXPECT_EQ(LoadWrapper()->C_Initialize(nullptr), CKR_OK);
  UnloadWrapper();

  CK_FUNCTION_LIST* again = LoadWrapper();
  EXPECT_EQ(again->C_Initialize(nullptr), CKR_OK);
  CK_INFO info{};
  EXPECT_EQ(again->C_GetInfo(&info), CKR_OK);
  const auto inits = CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].result, CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(Lifecycle, MissingTokenModuleFailsInitializeUntilItIsPresent) {
  ASSERT_TRUE(RemoveTokenModule());
  wrapper = LoadWrapper();
  CK_C_INITIALIZE_ARGS args{};

  EXPECT_EQ(wrapper->C_Initialize(&args), CKR_GENERAL_ERROR);
  EXPECT_EQ(wrapper->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(TokenLoads(), 0u);

  InstallTokenModule();
  EXPECT_EQ(wrapper->C_Initialize(&args), CKR_OK);
  EXPECT_EQ(TokenLoads(), 1u);
  auto inits = CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(arg<CK_VOID_PTR>(inits[0], 0), &args);
}

TEST_F(Lifecycle, MissingDialogModuleIsNoError) {
  ASSERT_TRUE(RemoveDialogModule());
  wrapper = LoadWrapper();
  FakeToken::Answer(&CK_FUNCTION_LIST::C_Initialize, CKR_OK);

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(DialogLoads(), 0u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Initialize).size(), 1u);
}

TEST_F(Lifecycle, DialogModuleWithoutATableIsNoError) {
  FakeDialog::WithholdTable();
  wrapper = LoadWrapper();

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(CallsTo(KCF_DLG_GetFunctionList).size(), 1u);
}

TEST_F(Lifecycle, TokenModuleWithoutItsExportFailsInitializeAndStaysMapped) {
  InstallTokenModuleWithoutExport();
  wrapper = LoadWrapper();

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(NoExportLoads(), 1u);
  EXPECT_EQ(NoExportUnloads(), 0u);
  EXPECT_TRUE(TokenMapped());
  EXPECT_EQ(wrapper->C_GetSlotInfo(0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Lifecycle, TokenModuleThatGivesNoTableFailsInitializeAndIsLoadedAfreshNextTime) {
  FakeToken::WithholdTable();
  wrapper = LoadWrapper();

  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_Initialize).empty());

  FakeToken::WithholdTable(false);
  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  // The failed load is let go, so the module is held once and a later unload really unmaps it.
  EXPECT_EQ(TokenLoads(), 2u);
  EXPECT_EQ(TokenUnloads(), 1u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Initialize).size(), 1u);
}

// Every entry point but C_GetFunctionList and C_Initialize, before the token module is loaded.
TEST_F(Lifecycle, EveryOtherEntryPointAnswersNotInitialisedBeforeInitializeAndCallsNothing) {
  wrapper = LoadWrapper();
  CK_ULONG count = 0;
  CK_SLOT_ID slot = 0;
  for (const EntryCall& entry : AllEntries()) {
    if (entry.id == KCF_C_GetFunctionList || entry.id == KCF_C_Initialize) continue;
    EXPECT_EQ(entry.call(wrapper), CKR_CRYPTOKI_NOT_INITIALIZED) << NameOf(entry.id);
  }
  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(wrapper->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(TokenLoads(), 0u);
  EXPECT_TRUE(Calls().empty()) << Describe(Calls());
}

TEST_F(Lifecycle, FinalizeClosesTheSessionsOfEverySlotAndKeepsTheModuleWorking) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  token.slots = {7, 3, 11};
  token.Install();
  ClearCalls();

  EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);

  auto calls = TokenCalls();
  ASSERT_EQ(calls.size(), 5u) << Describe(calls);
  EXPECT_EQ(calls[0].id, KCF_C_GetSlotList);
  EXPECT_EQ(arg<CK_BBOOL>(calls[0], 0), CK_FALSE);
  EXPECT_EQ(arg<CK_SLOT_ID_PTR>(calls[0], 1), nullptr);
  EXPECT_EQ(calls[1].id, KCF_C_GetSlotList);
  EXPECT_EQ(arg<CK_BBOOL>(calls[1], 0), CK_FALSE);
  EXPECT_NE(arg<CK_SLOT_ID_PTR>(calls[1], 1), nullptr);
  const CK_SLOT_ID expected[] = {7, 3, 11};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[2 + i].id, KCF_C_CloseAllSessions);
    EXPECT_EQ(arg<CK_SLOT_ID>(calls[2 + i], 0), expected[i]);
  }
  EXPECT_EQ(TokenUnloads(), 0u);

  // Still loaded and initialised: no new C_Initialize is needed.
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(wrapper->C_OpenSession(7, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_FALSE(CallsTo(&CK_FUNCTION_LIST::C_OpenSession).empty());
}

TEST_F(Lifecycle, FinalizeWhoseSlotQueryFailsClosesNothingAndStillAnswersOk) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  FakeToken::Answer(&CK_FUNCTION_LIST::C_GetSlotList, CKR_DEVICE_ERROR);

  EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_CloseAllSessions).empty());
}

TEST_F(Lifecycle, FinalizeClosesNoMoreSlotsThanItsArrayHolds) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  // The count grows between the two queries: a module that overstates it is not followed.
  int queries = 0;
  FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [&](const kcf_call& call) {
    CK_ULONG_PTR count = arg<CK_ULONG_PTR>(call, 2);
    if (++queries == 1) {
      *count = 2;
      return CKR_OK;
    }
    CK_SLOT_ID_PTR list = arg<CK_SLOT_ID_PTR>(call, 1);
    list[0] = 1;
    list[1] = 2;
    *count = 5;
    return CKR_OK;
  });

  EXPECT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_CloseAllSessions).size(), 2u);
}

TEST_F(Lifecycle, UnloadingTheWrapperLeavesTheTokenModuleLoadedAndUnfinalised) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);

  UnloadWrapper();

  EXPECT_TRUE(TokenMapped());
  EXPECT_EQ(TokenUnloads(), 0u);
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_Finalize).empty());
}

// A host that unloads the wrapper without C_Finalize (a host error, but a common one) leaves its
// sessions and its login in the token module, which stays loaded: the unload calls nothing there,
// so each unload leaves its keep-alive session open, and the login that it held lasts.
TEST_F(Lifecycle, UnloadingWithoutFinalizeLeavesTheKeepAliveSessionAndTheLoginInTheTokenModule) {
  TokenModel model;
  model.Install();
  for (size_t cycle = 0; cycle < 50; ++cycle) {
    CK_FUNCTION_LIST* wrapper = LoadWrapper();
    ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE host = 0;
    ASSERT_EQ(wrapper->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &host), CKR_OK);
    ASSERT_EQ(model.sessions.size(), cycle + 2)
        << "cycle " << cycle << ": those left before, the host's and a keep-alive session";
    if (cycle == 0) {
      CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
      ASSERT_EQ(wrapper->C_Login(host, CKU_USER, pin, sizeof(pin)), CKR_OK);
    }
    ASSERT_EQ(wrapper->C_CloseSession(host), CKR_OK);
    ClearCalls();

    UnloadWrapper();

    ASSERT_FALSE(WrapperMapped());
    ASSERT_TRUE(TokenMapped());
    ASSERT_TRUE(TokenCalls().empty()) << "cycle " << cycle << ": " << Describe(Calls());
    ASSERT_EQ(model.sessions.size(), cycle + 1) << "cycle " << cycle << ": one keep-alive session per unload";
    ASSERT_TRUE(model.LoggedIn()) << "cycle " << cycle;
  }
}

#if defined(_WIN32)
// The lock keeps its thread tags in a thread-local slot that each load of the wrapper takes and
// its unload gives back; nothing after that may take one again. A slot left behind per load would
// use up the slots that every library of the process shares.
TEST_F(Lifecycle, LoadingAndUnloadingTheWrapperLeavesNoThreadLocalSlotTaken) {
  const unsigned long before = os::NextThreadLocalSlot();
  for (int cycle = 0; cycle < 20; ++cycle) {
    CK_FUNCTION_LIST* wrapper = LoadWrapper();
    ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
    UnloadWrapper();
  }
  EXPECT_EQ(os::NextThreadLocalSlot(), before);
}
#endif

// The unload of a wrapper that holds its keep-alive session, with or without the host's
// C_Finalize before it.
struct UnloadCase {
  const char* name;
  bool finalizeFirst;
};

void PrintTo(const UnloadCase& c, std::ostream* out) { *out << c.name; }

class LifecycleUnload : public Lifecycle, public ::testing::WithParamInterface<UnloadCase> {
 protected:
  // Loads and initialises the wrapper, opens a session of the host, so that the wrapper holds
  // its keep-alive session too, and calls C_Finalize if the case asks; the log is cleared then.
  void HoldSessions() {
    token.Install();
    wrapper = LoadWrapper();
    ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE host = 0;
    ASSERT_EQ(wrapper->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &host), CKR_OK);
    ASSERT_EQ(token.sessions.size(), 2u) << "the host's session and the keep-alive session";
    if (GetParam().finalizeFirst) {
      ASSERT_EQ(wrapper->C_Finalize(nullptr), CKR_OK);
    }
    ClearCalls();
  }
};

// Ends the process with a failure when the watched step has not returned within the bound: a
// hang becomes a failing test at once instead of one that waits for the runner's time limit.
class CHangWatchdog {
 public:
  explicit CHangWatchdog(const char* step) : watcher([this, step] { Watch(step); }) {
    // A thread starts under the system loader's lock on Windows: running before the watched step
    // takes that lock, it cannot be held up by it.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return started; });
  }
  ~CHangWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
    watcher.join();
  }

 private:
  void Watch(const char* step) {
    std::unique_lock<std::mutex> lock(mutex);
    started = true;
    changed.notify_all();
    if (changed.wait_for(lock, std::chrono::seconds(20), [this] { return done; })) return;
    std::fprintf(stderr, "FAILED: %s did not return within 20 s\n", step);
    std::fflush(stderr);
    os::EndProcessNow(1);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  std::thread watcher;  // last: starts once the members it uses exist
};

TEST_P(LifecycleUnload, UnloadingTheWrapperCallsNothingInTheTokenModule) {
  HoldSessions();

  UnloadWrapper();

  ASSERT_FALSE(WrapperMapped());
  EXPECT_TRUE(TokenCalls().empty()) << Describe(Calls());
  EXPECT_TRUE(TokenMapped());
  EXPECT_EQ(TokenUnloads(), 0u);
}

// Middleware whose C_CloseSession hands work to a thread of its own and waits for it, where the
// thread loads a library: under the system loader's lock (which the library's unload holds)
// neither can proceed. The unload still returns.
TEST_P(LifecycleUnload, UnloadingTheWrapperReturnsWhenTheTokensCloseSessionWaitsForAThreadThatLoadsALibrary) {
  HoldSessions();
  FakeToken::On(&CK_FUNCTION_LIST::C_CloseSession, [](const kcf_call&) {
    std::thread worker([] {
      void* library = os::OpenLibrary(os::kTokenModuleFile, false);
      if (library != nullptr) os::CloseLibrary(library);
    });
    worker.join();
    return CKR_OK;
  });

  {
    CHangWatchdog watchdog("unloading the wrapper");
    UnloadWrapper();
  }

  EXPECT_FALSE(WrapperMapped());
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_CloseSession).empty());
}

#if defined(KCTEST_LINKED_HOST_FILE)
// A host linked with the wrapper returns from main: the process ends, and the token module's own
// static destructors run in that end, without a call into the token module.
TEST_P(LifecycleUnload, AHostLinkedWithTheWrapperEndsWithoutACallIntoTheTokenModule) {
  const std::filesystem::path records = PrivateModuleDir() / "linked_host_records.txt";
  std::vector<std::string> arguments{records.string()};
  if (GetParam().finalizeFirst) arguments.push_back("finalize");

  const int exitCode = os::RunProgram(BuiltModulesDir() / KCTEST_LINKED_HOST_FILE, arguments, PrivateModuleDir(),
                                      os::GetEnv("PATH"), 60);

  ASSERT_EQ(exitCode, 0);
  std::ifstream file(records);
  std::vector<std::string> afterMain;
  for (std::string line; std::getline(file, line);) afterMain.push_back(line);
  // The record went on up to the token module's own end, and held nothing else of it.
  const std::vector<std::string> expected{"token module unloaded"};
  std::vector<std::string> ofTheToken;
  for (const std::string& line : afterMain)
    if (line != "dialog module unloaded") ofTheToken.push_back(line);
  EXPECT_EQ(ofTheToken, expected);
}
#endif

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleUnload,
                         ::testing::Values(UnloadCase{"WithoutFinalize", false}, UnloadCase{"AfterFinalize", true}),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, GetInfoReportsTheWrappersDescriptionAndTheTokensOtherFields) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  FakeToken::On(&CK_FUNCTION_LIST::C_GetInfo, [](const kcf_call& call) {
    CK_INFO* info = arg<CK_INFO_PTR>(call, 0);
    std::memset(info, 'T', sizeof(*info));
    info->cryptokiVersion = {2, 40};
    info->flags = 0x5A;
    info->libraryVersion = {3, 7};
    return CKR_OK;
  });

  CK_INFO info;
  std::memset(&info, 0, sizeof(info));
  ASSERT_EQ(wrapper->C_GetInfo(&info), CKR_OK);

  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), sizeof(info.libraryDescription)),
            "Kelvora Cryptoki Wrapper        ");
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
  EXPECT_EQ(info.flags, 0x5Au);
  EXPECT_EQ(info.libraryVersion.major, 3);
  EXPECT_EQ(info.libraryVersion.minor, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), sizeof(info.manufacturerID)),
            std::string(sizeof(info.manufacturerID), 'T'));
}

TEST_F(Lifecycle, GetInfoFailureWritesNothingOfTheWrappers) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  FakeToken::Answer(&CK_FUNCTION_LIST::C_GetInfo, CKR_DEVICE_ERROR);

  CK_INFO info;
  std::memset(&info, 0x33, sizeof(info));
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_DEVICE_ERROR);
  EXPECT_EQ(info.libraryDescription[0], 0x33);
}

TEST_F(Lifecycle, GetTokenInfoReportsPinLengthsFromZeroToEight) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  FakeToken::On(&CK_FUNCTION_LIST::C_GetTokenInfo, [](const kcf_call& call) {
    CK_TOKEN_INFO* info = arg<CK_TOKEN_INFO_PTR>(call, 1);
    std::memset(info, 0, sizeof(*info));
    std::memcpy(info->label, "real token", 10);
    info->flags = CKF_PROTECTED_AUTHENTICATION_PATH;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 64;
    return CKR_OK;
  });

  CK_TOKEN_INFO info;
  ASSERT_EQ(wrapper->C_GetTokenInfo(5, &info), CKR_OK);

  EXPECT_EQ(info.ulMinPinLen, 0u);
  EXPECT_EQ(info.ulMaxPinLen, 8u);
  EXPECT_EQ(info.flags, CKF_PROTECTED_AUTHENTICATION_PATH);
  EXPECT_EQ(std::memcmp(info.label, "real token", 10), 0);
  auto calls = CallsTo(&CK_FUNCTION_LIST::C_GetTokenInfo);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(arg<CK_SLOT_ID>(calls[0], 0), 5u);
  EXPECT_EQ(arg<CK_TOKEN_INFO_PTR>(calls[0], 1), &info);
}

TEST_F(Lifecycle, GetTokenInfoFailureLeavesTheStructureAsTheTokenLeftIt) {
  wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  FakeToken::On(&CK_FUNCTION_LIST::C_GetTokenInfo, [](const kcf_call& call) {
    arg<CK_TOKEN_INFO_PTR>(call, 1)->ulMaxPinLen = 64;
    return CKR_TOKEN_NOT_PRESENT;
  });

  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof(info));
  EXPECT_EQ(wrapper->C_GetTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(info.ulMaxPinLen, 64u);
  EXPECT_EQ(info.ulMinPinLen, 0u);
}

}  // namespace
}  // namespace kctest
