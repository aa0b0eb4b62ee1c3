// The tools the behaviour tests trust: the fake modules, their control library and the
// private module folder. Each case loads the fakes itself, by bare name, as the wrapper would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_script.h"
#include "support/harness.h"
#include "support/test_os.h"

namespace {

using namespace kctest;

// Deduces the parameter types from the function pointer and passes a value-initialised argument
// for each, so pointers are null and integers are zero. One macro line can then call entries of
// any signature. A null is harmless even to C_GetFunctionList, because the fake tests the pointer
// before it stores a table.
template <class R, class... A>
R CallWithZeros(R (*entry)(A...)) {
  return entry(A{}...);
}

// Takes the parameter count from the pointer's type at compile time; the entry itself is not
// called. The count is later compared with the argc that the fake recorded.
template <class R, class... A>
constexpr uint32_t Arity(R (*)(A...)) {
  return static_cast<uint32_t>(sizeof...(A));
}

// A module loaded by this test; unloaded at the end of the scope unless Close() did it.
class Loaded {
 public:
  // A failed load leaves handle_ null and raises nothing, so a test has to check get() before it
  // looks up symbols or calls through a table.
  explicit Loaded(const std::string& name, bool global = false) : handle_(os::OpenLibrary(name, global)) {}
  ~Loaded() {
    if (handle_ != nullptr) os::CloseLibrary(handle_);
  }
  // A copy would hold the same handle and close it a second time.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  void* get() const { return handle_; }
  // handle_ is cleared before the library is closed, so the destructor does not close it again,
  // even when closing reports failure.
  bool Close() {
    void* handle = handle_;
    handle_ = nullptr;
    return os::CloseLibrary(handle);
  }
  // Asks through the real export, so the request itself adds a C_GetFunctionList record to the
  // log; tests that count records clear the log afterwards or allow for it. Null comes back when
  // the export is missing, when the scripted answer is not CKR_OK, or when the table is withheld.
  CK_FUNCTION_LIST* TokenTable() const {
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(os::FindSymbol(handle_, "C_GetFunctionList"));
    if (getFunctionList == nullptr) return nullptr;
    CK_FUNCTION_LIST* table = nullptr;
    return getFunctionList(&table) == CKR_OK ? table : nullptr;
  }
  // This export returns the table directly, with no status beside it, so a missing export and a
  // withheld table both end as null here. The request is recorded as KCF_DLG_GetFunctionList.
  DLG_FUNCTION_LIST* DialogTable() const {
    auto getFunctionList = reinterpret_cast<DLG_GET_FUNCTION_LIST>(os::FindSymbol(handle_, "DLG_GetFunctionList"));
    return getFunctionList != nullptr ? getFunctionList() : nullptr;
  }

 private:
  void* handle_;
};

// Threads that a failed assertion must not leave running: releases, then joins.
class Threads {
 public:
  explicit Threads(std::atomic<bool>& release) : release_(release) {}
  // The flag is set before joining because a thread held by BlockUntil leaves the fake on that
  // flag. Joining matters on the early return of a failed ASSERT too: destroying a std::thread
  // that is still joinable terminates the process.
  ~Threads() {
    release_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
  void Start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  // Does not set the flag, so the caller sets it first. Threads joined here are no longer
  // joinable, and the destructor then passes over them.
  void JoinAll() {
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  // Held by reference, so the flag must be declared before this object and thus be destroyed after
  // it.
  std::atomic<bool>& release_;
  std::vector<std::thread> threads_;
};

// A handler that keeps its caller inside the fake until `release` is set.
Handler BlockUntil(std::atomic<bool>& release) {
  // The flag is captured by reference and has to outlive every call that may still run the
  // handler. The result of WaitUntil is not looked at: the answer is CKR_OK however the wait ends.
  return [&release](const kcf_call&) {
    WaitUntil([&release] { return release.load(); });
    return CKR_OK;
  };
}

// Keeps the records with ids 0 to 67, in log order. Dialog ids start at 100 and the load, unload
// and stale events at 200, so they drop out.
std::vector<kcf_call> TokenEntryCalls() {
  std::vector<kcf_call> calls;
  for (const kcf_call& call : Calls())
    if (call.id < KCF_TOKEN_FUNCTION_COUNT) calls.push_back(call);
  return calls;
}

// ---------------------------------------------------------------------------------------------

TEST(FakeTokenModule, CallThroughTableOfEndedLoadIsCountedStaleAndNotServed) {
  InstallTokenModule();
  Loaded first(os::kTokenModuleFile);
  ASSERT_NE(first.get(), nullptr) << os::LastLoadError();
  // The table is a copy owned by the control library, which is why this pointer can still be read
  // and called after the module is unmapped.
  CK_FUNCTION_LIST* oldTable = first.TokenTable();
  ASSERT_NE(oldTable, nullptr);

  int served = 0;
  // The counter tells whether a call reached the script, which the return value alone would not
  // show.
  FakeToken::On(&CK_FUNCTION_LIST::C_GetInfo, [&served](const kcf_call&) {
    ++served;
    return CKR_OK;
  });
  CK_INFO info{};
  EXPECT_EQ(oldTable->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(served, 1);

  ASSERT_TRUE(first.Close()) << os::LastLoadError();
  // The module must really be gone before the second load. If it stayed mapped, its static load
  // record would not be constructed again and there would be no second generation.
  ASSERT_FALSE(TokenMapped());
  Loaded second(os::kTokenModuleFile);
  ASSERT_NE(second.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* newTable = second.TokenTable();
  ASSERT_NE(newTable, nullptr);
  EXPECT_NE(newTable, oldTable) << "each load hands out its own table";

  // The handler is still set and would answer CKR_OK, so CKR_GENERAL_ERROR can only come from the
  // trap that replaced the entry.
  EXPECT_EQ(oldTable->C_GetInfo(&info), CKR_GENERAL_ERROR);
  EXPECT_EQ(StaleCalls(), 1u);
  EXPECT_EQ(served, 1) << "a stale call must not reach the handler";
  const auto stale = CallsTo(KCF_EV_STALE_CALL);
  ASSERT_EQ(stale.size(), 1u);
  // The arguments of a stale record are shifted by one: args[0] is the id the call was meant for,
  // so the entry's first argument, &info, is found in args[1].
  EXPECT_EQ(stale[0].args[0], static_cast<uintptr_t>(KCF_C_GetInfo));
  EXPECT_EQ(stale[0].args[1], reinterpret_cast<uintptr_t>(&info));

  EXPECT_EQ(newTable->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(served, 2);
  // Three calls were made through the two tables, but the stale one is filed under
  // KCF_EV_STALE_CALL, which leaves one record from each load here.
  const auto served_calls = CallsTo(&CK_FUNCTION_LIST::C_GetInfo);
  ASSERT_EQ(served_calls.size(), 2u) << Describe(Calls());
  EXPECT_EQ(served_calls[0].generation, 1u);
  EXPECT_EQ(served_calls[1].generation, 2u);
}

TEST(FakeTokenModule, EveryEntryOfAnEndedLoadsTableIsATrap) {
  InstallTokenModule();
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* table = module.TokenTable();
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(module.Close()) << os::LastLoadError();
  // Drops the records of the load, the table request and the unload, so the check for an empty
  // list of entry calls at the end speaks for the traps alone.
  ClearCalls();

// Expands to one call per entry in table order. The stale records therefore arrive in id order,
// and record i must name entry i.
#define KC_FUNCTION(name, params, args) \
  EXPECT_EQ(CallWithZeros(table->name), CKR_GENERAL_ERROR) << #name;
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

  EXPECT_EQ(StaleCalls(), 68u);
  const auto stale = CallsTo(KCF_EV_STALE_CALL);
  ASSERT_EQ(stale.size(), 68u);
  for (uint32_t i = 0; i < 68; ++i) EXPECT_EQ(stale[i].args[0], i) << "trap at entry " << i;
  EXPECT_TRUE(TokenEntryCalls().empty()) << Describe(TokenEntryCalls());
}

TEST(FakeTokenModule, IsUnmappedWhenUnloaded) {
  InstallTokenModule();
  ASSERT_FALSE(TokenMapped());
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  EXPECT_TRUE(TokenMapped());
  EXPECT_EQ(TokenLoads(), 1u);
  EXPECT_EQ(TokenUnloads(), 0u);

  ASSERT_TRUE(module.Close()) << os::LastLoadError();
  EXPECT_FALSE(TokenMapped());
  EXPECT_EQ(TokenUnloads(), 1u);
  // Two records are expected because this test never asks for the table; TokenTable() would have
  // added a third.
  const auto all = Calls();
  ASSERT_EQ(all.size(), 2u) << Describe(all);
  EXPECT_EQ(all[0].id, static_cast<uint32_t>(KCF_EV_TOKEN_LOADED));
  EXPECT_EQ(all[1].id, static_cast<uint32_t>(KCF_EV_TOKEN_UNLOADED));
  EXPECT_EQ(all[1].generation, 1u);

  // The control library keeps its counters while the module is unmapped, so this load is counted
  // as the second and not as a first one again.
  Loaded again(os::kTokenModuleFile);
  ASSERT_NE(again.get(), nullptr) << os::LastLoadError();
  EXPECT_TRUE(TokenMapped());
  EXPECT_EQ(TokenLoads(), 2u);
}

TEST(FakeTokenModule, EveryExportAndTableEntryRecordsItsOwnId) {
  InstallTokenModule();
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* table = module.TokenTable();
  ASSERT_NE(table, nullptr);
  // Removes the C_GetFunctionList record left by TokenTable(), so that the pairs counted below
  // start at index 0.
  ClearCalls();

  std::vector<uint32_t> arity;
// Each expansion calls the table entry and then the export of the same name, so entry i leaves
// records 2i and 2i + 1; entry 3, for example, gives records 6 and 7. The inner braces give each
// expansion its own `exported`, whose type differs from entry to entry.
#define KC_FUNCTION(name, params, args)                                             \
  {                                                                                 \
    auto exported = reinterpret_cast<CK_##name>(os::FindSymbol(module.get(), #name)); \
    ASSERT_NE(exported, nullptr) << #name << " is not exported";                    \
    EXPECT_EQ(CallWithZeros(table->name), CKR_OK) << #name;                         \
    EXPECT_EQ(CallWithZeros(exported), CKR_OK) << #name;                            \
    arity.push_back(Arity(table->name));                                            \
  }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

  const auto calls = TokenEntryCalls();
  ASSERT_EQ(calls.size(), 2u * 68u) << Describe(calls);
  for (uint32_t i = 0; i < 68; ++i) {
    for (const kcf_call& call : {calls[2 * i], calls[2 * i + 1]}) {
      EXPECT_EQ(call.id, i) << "entry " << i << ": " << Describe({call});
      EXPECT_EQ(call.argc, arity[i]) << NameOf(i);
      EXPECT_EQ(call.module, static_cast<uint32_t>(KCF_MODULE_TOKEN));
      EXPECT_TRUE(call.flags & KCF_CALL_FINISHED);
    }
  }
  // 67 is the last of the ids 0 to 67, which pins the end of the table order. C_DecryptInit and
  // C_EncryptInit have the same signature, so telling them apart has to rest on their position in
  // the table and not on their type.
  EXPECT_EQ(IndexOf("C_WaitForSlotEvent"), 67u);
  EXPECT_EQ(IndexOf(&CK_FUNCTION_LIST::C_Encrypt), static_cast<uint32_t>(KCF_C_Encrypt));
  EXPECT_EQ(IndexOf(&CK_FUNCTION_LIST::C_DecryptInit), IndexOf("C_DecryptInit"));
  EXPECT_NE(IndexOf(&CK_FUNCTION_LIST::C_DecryptInit), IndexOf(&CK_FUNCTION_LIST::C_EncryptInit));
}

TEST(FakeTokenModule, HandlerAnswerAndRecordedArgumentsComeBackExactly) {
  InstallTokenModule();
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* table = module.TokenTable();
  ASSERT_NE(table, nullptr);
  ClearCalls();

  // A vendor code, 0x80000123, shows that an answer passes through unchanged even when it is none
  // of the standard results.
  constexpr CK_RV kAnswer = CKR_VENDOR_DEFINED | 0x123;
  FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotList, [](const kcf_call& call) {
    // The second call below passes CK_FALSE and takes this branch, so one handler yields two
    // different answers and leaves the caller's buffers alone the second time.
    if (arg<CK_BBOOL>(call, 0) != CK_TRUE) return CKR_ARGUMENTS_BAD;
    CK_SLOT_ID_PTR slots = arg<CK_SLOT_ID_PTR>(call, 1);
    slots[0] = 7;
    slots[1] = 9;
    *arg<CK_ULONG_PTR>(call, 2) = 2;
    return kAnswer;
  });
  CK_SLOT_ID slots[4] = {};
  CK_ULONG count = 4;
  EXPECT_EQ(table->C_GetSlotList(CK_TRUE, slots, &count), kAnswer);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(slots[0], 7u);
  EXPECT_EQ(slots[1], 9u);
  EXPECT_EQ(table->C_GetSlotList(CK_FALSE, slots, &count), CKR_ARGUMENTS_BAD);

  // The log is kept oldest first, so calls[0] is the CK_TRUE call and calls[1] the refused one.
  const auto calls = CallsTo(&CK_FUNCTION_LIST::C_GetSlotList);
  ASSERT_EQ(calls.size(), 2u);
  const kcf_call& call = calls[0];
  EXPECT_EQ(call.id, static_cast<uint32_t>(KCF_C_GetSlotList));
  EXPECT_EQ(call.module, static_cast<uint32_t>(KCF_MODULE_TOKEN));
  EXPECT_EQ(call.generation, 1u);
  EXPECT_EQ(call.thread, CurrentThread());
  ASSERT_EQ(call.argc, 3u);
  EXPECT_EQ(call.args[0], static_cast<uintptr_t>(CK_TRUE));
  EXPECT_EQ(arg<CK_SLOT_ID_PTR>(call, 1), slots);
  EXPECT_EQ(arg<CK_ULONG_PTR>(call, 2), &count);
  // argc is 3, so index 3 is the first one past the recorded arguments. The helper throws there
  // instead of handing back an unused word.
  EXPECT_THROW(arg<CK_ULONG>(call, 3), std::out_of_range);
  EXPECT_TRUE(call.flags & KCF_CALL_FINISHED);
  EXPECT_EQ(call.result, kAnswer);
  EXPECT_EQ(calls[1].result, CKR_ARGUMENTS_BAD);
  EXPECT_GT(calls[1].sequence, calls[0].sequence);

  // All eight words, and integers at the full width of CK_ULONG.
  const CK_SESSION_HANDLE session = static_cast<CK_SESSION_HANDLE>(~0UL);
  CK_MECHANISM mechanism{};
  CK_ATTRIBUTE publicTemplate[1] = {};
  CK_ATTRIBUTE privateTemplate[1] = {};
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  // The counts 3 and 4 are larger than the one-element arrays, which does no harm because no
  // handler is set and the fake records the pointers without following them. Being different, they
  // would also reveal swapped arguments.
  EXPECT_EQ(table->C_GenerateKeyPair(session, &mechanism, publicTemplate, 3, privateTemplate, 4, &publicKey,
                                     &privateKey),
            CKR_OK);
  const auto generated = CallsTo(&CK_FUNCTION_LIST::C_GenerateKeyPair);
  ASSERT_EQ(generated.size(), 1u);
  const uintptr_t expected[8] = {static_cast<uintptr_t>(session),        reinterpret_cast<uintptr_t>(&mechanism),
                                 reinterpret_cast<uintptr_t>(publicTemplate), 3,
                                 reinterpret_cast<uintptr_t>(privateTemplate), 4,
                                 reinterpret_cast<uintptr_t>(&publicKey), reinterpret_cast<uintptr_t>(&privateKey)};
  ASSERT_EQ(generated[0].argc, 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(generated[0].args[i], expected[i]) << "argument " << i;
  EXPECT_EQ(arg<CK_SESSION_HANDLE>(generated[0], 0), session);

  // Another thread is told apart.
  uint64_t otherThread = 0;
  // The thread stores its own number from inside, and the join before the checks makes that value
  // and its record visible here without a race.
  std::thread([&] {
    CK_INFO info{};
    table->C_GetInfo(&info);
    otherThread = CurrentThread();
  }).join();
  const auto info_calls = CallsTo(&CK_FUNCTION_LIST::C_GetInfo);
  ASSERT_EQ(info_calls.size(), 1u);
  EXPECT_EQ(info_calls[0].thread, otherThread);
  EXPECT_NE(otherThread, CurrentThread());
}

TEST(FakeTokenModule, QueuedResultsComeFirstThenHandlerThenDefaultAnswer) {
  InstallTokenModule();
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* table = module.TokenTable();
  ASSERT_NE(table, nullptr);

  int handled = 0;
  // Both results are queued under the same id and are used up in the order they were pushed, one
  // per call.
  FakeToken::Queue(&CK_FUNCTION_LIST::C_Login, CKR_PIN_INCORRECT);
  FakeToken::Queue(&CK_FUNCTION_LIST::C_Login, CKR_PIN_LOCKED);
  FakeToken::On(&CK_FUNCTION_LIST::C_Login, [&handled](const kcf_call&) {
    ++handled;
    return CKR_USER_ALREADY_LOGGED_IN;
  });
  // The default is set while the handler is still in place, so it stays hidden: the third login
  // gets the handler's answer, not CKR_DEVICE_ERROR.
  FakeToken::Answer(&CK_FUNCTION_LIST::C_Login, CKR_DEVICE_ERROR);
  EXPECT_EQ(table->C_Login(1, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
  EXPECT_EQ(table->C_Login(1, CKU_USER, nullptr, 0), CKR_PIN_LOCKED);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(table->C_Login(1, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(handled, 1);
  // A null handler removes the one that was set, and the default beneath it shows through.
  FakeToken::On(&CK_FUNCTION_LIST::C_Login, nullptr);
  EXPECT_EQ(table->C_Login(1, CKU_USER, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(table->C_Logout(1), CKR_OK) << "other entries keep their own default";
  // Drops the default as well, so the next login falls back to CKR_OK. The call log is not part of
  // the script, which is why all five logins are still listed below.
  FakeToken::Reset();
  EXPECT_EQ(table->C_Login(1, CKU_USER, nullptr, 0), CKR_OK);

  std::vector<CK_RV> results;
  for (const kcf_call& call : CallsTo(&CK_FUNCTION_LIST::C_Login)) results.push_back(call.result);
  EXPECT_EQ(results, (std::vector<CK_RV>{CKR_PIN_INCORRECT, CKR_PIN_LOCKED, CKR_USER_ALREADY_LOGGED_IN,
                                         CKR_DEVICE_ERROR, CKR_OK}));
}

TEST(FakeTokenModule, WithheldTableLeavesThePointerNull) {
  InstallTokenModule();
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(os::FindSymbol(module.get(), "C_GetFunctionList"));
  ASSERT_NE(getFunctionList, nullptr);

  FakeToken::WithholdTable();
  // The pointer starts as something other than null, so finding null afterwards proves that the
  // module wrote it.
  static CK_FUNCTION_LIST notATable;
  CK_FUNCTION_LIST* table = &notATable;
  // Withholding changes what is stored and not what is answered: the caller sees success together
  // with a null table.
  EXPECT_EQ(getFunctionList(&table), CKR_OK);
  EXPECT_EQ(table, nullptr);
  FakeToken::WithholdTable(false);
  EXPECT_EQ(getFunctionList(&table), CKR_OK);
  ASSERT_NE(table, nullptr);
  // The major version comes from the {2, 40} at the head of the module's prototype, which shows
  // that its contents were copied.
  EXPECT_EQ(table->version.major, 2);

  const auto calls = CallsTo(&CK_FUNCTION_LIST::C_GetFunctionList);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(arg<CK_FUNCTION_LIST_PTR_PTR>(calls[0], 0), &table);
}

// The entries asked for are NULL in the tables of the loads that follow, and only those; a load
// that had its table keeps it as it was.
TEST(FakeModules, EntriesLeftNullAreNullInTheTablesOfLaterLoadsOnly) {
  InstallTokenModule();
  InstallDialogModule();
  Loaded before(os::kTokenModuleFile);
  ASSERT_NE(before.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* full = before.TokenTable();
  ASSERT_NE(full, nullptr);

  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_GenerateRandom);
  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_WaitForSlotEvent);
  FakeDialog::LeaveEntryNull(KCF_DLG_ShowPinLocked);
  EXPECT_NE(full->C_GenerateRandom, nullptr) << "the table of a load made before changed";
  EXPECT_EQ(before.TokenTable(), full);
  ASSERT_TRUE(before.Close()) << os::LastLoadError();

  Loaded token(os::kTokenModuleFile);
  ASSERT_NE(token.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* holed = token.TokenTable();
  ASSERT_NE(holed, nullptr);
  EXPECT_EQ(holed->C_GenerateRandom, nullptr);
  EXPECT_EQ(holed->C_WaitForSlotEvent, nullptr);
  EXPECT_NE(holed->C_SeedRandom, nullptr);
  EXPECT_NE(holed->C_Initialize, nullptr);
  EXPECT_EQ(holed->C_SeedRandom(1, nullptr, 0), CKR_OK);

  Loaded dialog(os::kDialogModuleFile);
  ASSERT_NE(dialog.get(), nullptr) << os::LastLoadError();
  DLG_FUNCTION_LIST* dialogTable = dialog.DialogTable();
  ASSERT_NE(dialogTable, nullptr);
  EXPECT_EQ(dialogTable->DLG_ShowPinLocked, nullptr);
  EXPECT_NE(dialogTable->DLG_PromptPin, nullptr);

  FakeToken::Reset();
  ASSERT_TRUE(token.Close()) << os::LastLoadError();
  Loaded after(os::kTokenModuleFile);
  ASSERT_NE(after.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* again = after.TokenTable();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->C_GenerateRandom, nullptr) << "the reset did not drop the NULL entries";
}

TEST(FakeTokenModule, VariantWithoutExportHasNoGetFunctionListAndRecordsItsLoad) {
  InstallTokenModuleWithoutExport();
  // The variant is installed under the ordinary module's file name, so the load looks the same
  // from outside and the load counters tell which of the two was mapped.
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  EXPECT_EQ(os::FindSymbol(module.get(), "C_GetFunctionList"), nullptr);
  // Another entry is still found, so the failed lookup above means a missing export and not an
  // unusable handle.
  EXPECT_NE(os::FindSymbol(module.get(), "C_Initialize"), nullptr);
  EXPECT_EQ(NoExportLoads(), 1u);
  EXPECT_EQ(TokenLoads(), 0u);
  EXPECT_TRUE(TokenMapped());

  ASSERT_TRUE(module.Close()) << os::LastLoadError();
  EXPECT_EQ(NoExportUnloads(), 1u);
  EXPECT_FALSE(TokenMapped());
  const auto all = Calls();
  ASSERT_EQ(all.size(), 2u) << Describe(all);
  EXPECT_EQ(all[0].id, static_cast<uint32_t>(KCF_EV_NOEXPORT_LOADED));
  EXPECT_EQ(all[1].id, static_cast<uint32_t>(KCF_EV_NOEXPORT_UNLOADED));
}

#if KCTEST_GLOBAL_SCOPE_LOADS
TEST(FakeTokenModule, TableBindsToItsOwnEntriesWhenTheSameNamesAreGlobal) {
  // Another library exporting the C_ names, loaded RTLD_GLOBAL, as a host may load the wrapper.
  InstallModuleAs(os::kNoExportModuleFile, os::kNoExportModuleFile);
  // Declared before the token module, so its names are already global when that module is loaded
  // and remain so until after it is closed.
  Loaded global((PrivateModuleDir() / os::kNoExportModuleFile).string(), true);
  ASSERT_NE(global.get(), nullptr) << os::LastLoadError();
  InstallTokenModule();
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  CK_FUNCTION_LIST* table = module.TokenTable();
  ASSERT_NE(table, nullptr);

  CK_INFO info{};
  EXPECT_EQ(table->C_GetInfo(&info), CKR_OK);
  const auto calls = CallsTo(&CK_FUNCTION_LIST::C_GetInfo);
  ASSERT_EQ(calls.size(), 1u);
  // Both libraries would answer CKR_OK, so the return value cannot tell them apart; the module id
  // in the record shows whose entry the table really pointed to.
  EXPECT_EQ(calls[0].module, static_cast<uint32_t>(KCF_MODULE_TOKEN)) << Describe(calls);
}
#endif

// ---------------------------------------------------------------------------------------------

class OverlapDetector : public ::testing::Test {
 protected:
  // The module has to be installed before it can be loaded, so the load happens here and not in a
  // member initialiser. A failed assertion in SetUp keeps the test body from running with a null
  // table_.
  void SetUp() override {
    InstallTokenModule();
    module_ = std::make_unique<Loaded>(os::kTokenModuleFile);
    ASSERT_NE(module_->get(), nullptr) << os::LastLoadError();
    table_ = module_->TokenTable();
    ASSERT_NE(table_, nullptr);
  }
  // Outlives the locals of a test body, so Threads has joined its threads before the module they
  // run in is unloaded.
  std::unique_ptr<Loaded> module_;
  CK_FUNCTION_LIST* table_ = nullptr;
};

TEST_F(OverlapDetector, ReportsASecondThreadEnteringWhileAnotherIsInside) {
  std::atomic<bool> release{false};
  FakeToken::On(&CK_FUNCTION_LIST::C_GetSlotInfo, BlockUntil(release));
  Threads threads(release);
  threads.Start([this] {
    CK_SLOT_INFO info{};
    table_->C_GetSlotInfo(1, &info);
  });
  // Waits until the worker is inside its entry. Without this the main thread could enter first,
  // and the flags checked below would belong to the other call.
  ASSERT_TRUE(WaitUntil([] { return Inside(KCF_C_GetSlotInfo) == 1; }));
  EXPECT_EQ(Overlaps(), 0u);

  CK_TOKEN_INFO info{};
  // Returns while the worker is still held: the fake reports an overlap but does not serialise the
  // calls.
  EXPECT_EQ(table_->C_GetTokenInfo(1, &info), CKR_OK);
  release = true;
  threads.JoinAll();

  // One overlap is counted for the pair, and the flag goes to the call that entered second; the
  // call already inside keeps a clear flag.
  EXPECT_EQ(Overlaps(), 1u);
  const auto second = CallsTo(&CK_FUNCTION_LIST::C_GetTokenInfo);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].flags & KCF_CALL_OVERLAP);
  const auto first = CallsTo(&CK_FUNCTION_LIST::C_GetSlotInfo);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].flags & KCF_CALL_OVERLAP);
}

TEST_F(OverlapDetector, IgnoresCallsOfTwoThreadsOneAfterTheOther) {
  CK_INFO info{};
  // Each join makes the call return before the next one enters. Different threads are fine as long
  // as their calls do not meet in time.
  std::thread([this, &info] { table_->C_GetInfo(&info); }).join();
  EXPECT_EQ(table_->C_GetInfo(&info), CKR_OK);
  std::thread([this, &info] { table_->C_GetInfo(&info); }).join();
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetInfo).size(), 3u);
  EXPECT_EQ(Overlaps(), 0u);
}

TEST_F(OverlapDetector, AllowsAnotherEntryBesideOneSlotEventWait) {
  std::atomic<bool> release{false};
  FakeToken::On(&CK_FUNCTION_LIST::C_WaitForSlotEvent, BlockUntil(release));
  Threads threads(release);
  threads.Start([this] {
    CK_SLOT_ID slot = 0;
    table_->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  ASSERT_TRUE(WaitUntil([] { return Inside(KCF_C_WaitForSlotEvent) == 1; }));

  CK_INFO info{};
  EXPECT_EQ(table_->C_GetInfo(&info), CKR_OK);
  // Joined before going on, so no more than one thread besides the waiting one is inside at any
  // moment.
  std::thread([this] {
    CK_SLOT_INFO slotInfo{};
    table_->C_GetSlotInfo(1, &slotInfo);
  }).join();
  // If the wait had already ended, the two calls would have had nothing to overlap with and the
  // zero below would prove nothing.
  EXPECT_EQ(Inside(KCF_C_WaitForSlotEvent), 1u) << "the wait was still running";
  release = true;
  threads.JoinAll();
  EXPECT_EQ(Overlaps(), 0u) << Describe(Calls());
}

TEST_F(OverlapDetector, ReportsTwoThreadsInsideSlotEventWait) {
  std::atomic<bool> release{false};
  FakeToken::On(&CK_FUNCTION_LIST::C_WaitForSlotEvent, BlockUntil(release));
  Threads threads(release);
  threads.Start([this] {
    CK_SLOT_ID slot = 0;
    table_->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  ASSERT_TRUE(WaitUntil([] { return Inside(KCF_C_WaitForSlotEvent) == 1; }));
  EXPECT_EQ(Overlaps(), 0u);
  // Started once the first wait is known to be inside, so the order of the two records, and which
  // of them carries the overlap flag, is fixed.
  threads.Start([this] {
    CK_SLOT_ID slot = 0;
    table_->C_WaitForSlotEvent(0, &slot, nullptr);
  });
  ASSERT_TRUE(WaitUntil([] { return Inside(KCF_C_WaitForSlotEvent) == 2; }));
  release = true;
  threads.JoinAll();

  EXPECT_EQ(Overlaps(), 1u);
  const auto waits = CallsTo(&CK_FUNCTION_LIST::C_WaitForSlotEvent);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_FALSE(waits[0].flags & KCF_CALL_OVERLAP);
  EXPECT_TRUE(waits[1].flags & KCF_CALL_OVERLAP);
}

// ---------------------------------------------------------------------------------------------

TEST(FakeDialogModule, EntriesRecordTheirRawArgumentsAndAnswerByHandler) {
  InstallDialogModule();
  Loaded module(os::kDialogModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  DLG_FUNCTION_LIST* table = module.DialogTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(DialogLoads(), 1u);
  EXPECT_TRUE(DialogMapped());

  std::string seenLabel;
  FakeDialog::On(KCF_DLG_PromptPin, [&seenLabel](const kcf_call& call) -> CK_RV {
    const DLG_PIN_REQUEST* request = arg<const DLG_PIN_REQUEST*>(call, 0);
    DLG_PIN_BUFFER* buffer = arg<DLG_PIN_BUFFER*>(call, 1);
    seenLabel = request->pLabel;
    // ulPinLen is read as the room in the buffer and then overwritten with the length stored: 16
    // goes in and 4 comes out. The four bytes are copied without a terminating zero.
    if (buffer->ulPinLen < 4) return DLG_CANCELLED;
    std::memcpy(buffer->pPin, "4711", 4);
    buffer->ulPinLen = 4;
    return DLG_OK;
  });
  DLG_PIN_REQUEST request{"TOKEN ONE", 4, 8, 1, 0, 1};
  uint8_t pin[16] = {};
  DLG_PIN_BUFFER buffer{pin, sizeof pin};
  EXPECT_EQ(table->DLG_PromptPin(&request, &buffer), DLG_OK);
  EXPECT_EQ(buffer.ulPinLen, 4u);
  EXPECT_EQ(std::memcmp(pin, "4711", 4), 0);
  EXPECT_EQ(seenLabel, "TOKEN ONE");

  FakeDialog::Answer(KCF_DLG_ShowPinLocked, DLG_CANCELLED);
  const char* label = "TOKEN ONE";
  EXPECT_EQ(table->DLG_ShowPinLocked(label), DLG_CANCELLED);

  const auto prompts = CallsTo(KCF_DLG_PromptPin);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].module, static_cast<uint32_t>(KCF_MODULE_DIALOG));
  EXPECT_EQ(prompts[0].generation, 1u);
  ASSERT_EQ(prompts[0].argc, 2u);
  EXPECT_EQ(arg<const DLG_PIN_REQUEST*>(prompts[0], 0), &request);
  EXPECT_EQ(arg<DLG_PIN_BUFFER*>(prompts[0], 1), &buffer);
  EXPECT_EQ(prompts[0].result, DLG_OK);
  const auto locked = CallsTo(KCF_DLG_ShowPinLocked);
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(arg<const char*>(locked[0], 0), label);
  EXPECT_EQ(locked[0].result, DLG_CANCELLED);
  // DialogTable() was called once, and that request is recorded like any other call.
  EXPECT_EQ(CallsTo(KCF_DLG_GetFunctionList).size(), 1u);
  EXPECT_EQ(Overlaps(), 0u);
}

TEST(FakeDialogModule, CallThroughTableOfEndedLoadIsCountedStaleAndNotServed) {
  InstallDialogModule();
  Loaded first(os::kDialogModuleFile);
  ASSERT_NE(first.get(), nullptr) << os::LastLoadError();
  DLG_FUNCTION_LIST* oldTable = first.DialogTable();
  ASSERT_NE(oldTable, nullptr);
  int served = 0;
  // Set while the first load is mapped, the handler still serves the second one, because the
  // script lives in the control library and not in the module.
  FakeDialog::On(KCF_DLG_PromptPin, [&served](const kcf_call&) -> CK_RV {
    ++served;
    return DLG_OK;
  });
  ASSERT_TRUE(first.Close()) << os::LastLoadError();
  EXPECT_FALSE(DialogMapped());
  EXPECT_EQ(DialogUnloads(), 1u);

  Loaded second(os::kDialogModuleFile);
  ASSERT_NE(second.get(), nullptr) << os::LastLoadError();
  DLG_FUNCTION_LIST* newTable = second.DialogTable();
  ASSERT_NE(newTable, nullptr);
  DLG_PIN_REQUEST request{"T", 4, 8, 0, 0, 1};
  uint8_t pin[8] = {};
  DLG_PIN_BUFFER buffer{pin, sizeof pin};
  // A dialog trap answers DLG_CANCELLED, where a token trap answers CKR_GENERAL_ERROR.
  EXPECT_EQ(oldTable->DLG_PromptPin(&request, &buffer), DLG_CANCELLED);
  EXPECT_EQ(served, 0);
  EXPECT_EQ(StaleCalls(), 1u);
  EXPECT_EQ(newTable->DLG_PromptPin(&request, &buffer), DLG_OK);
  EXPECT_EQ(served, 1);
}

// ---------------------------------------------------------------------------------------------

TEST(PrivateModuleFolder, BareNameLoadsFindOnlyWhatTheTestInstalled) {
  ASSERT_FALSE(PrivateModuleDir().empty());
  EXPECT_FALSE(std::filesystem::exists(ExecutablePath().parent_path() / os::kTokenModuleFile))
      << "the executable's folder is searched first and must hold no module";

  // Must fail before anything is installed. A module found elsewhere on the search path would make
  // the later loads say nothing about the private folder.
  EXPECT_EQ(os::OpenLibrary(os::kTokenModuleFile, false), nullptr) << "nothing installed yet";
  InstallTokenModule();
  EXPECT_TRUE(ModuleInstalled(os::kTokenModuleFile));
  {
    Loaded module(os::kTokenModuleFile);
    ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
    EXPECT_EQ(TokenLoads(), 1u);
    // Closed before the file is removed, since Windows does not delete a library file that is
    // still mapped.
    ASSERT_TRUE(module.Close());
  }
  ASSERT_TRUE(RemoveTokenModule());
  EXPECT_FALSE(ModuleInstalled(os::kTokenModuleFile));
  EXPECT_EQ(os::OpenLibrary(os::kTokenModuleFile, false), nullptr) << "the removed file was still found";
  // The failed open mapped nothing, so the count stays at one.
  EXPECT_EQ(TokenLoads(), 1u);

  InstallTokenModuleWithoutExport();
  {
    // The inner scope unloads the variant before its file is replaced, so the next load by the
    // same name cannot be met by the copy already mapped.
    Loaded module(os::kTokenModuleFile);
    ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
    EXPECT_EQ(NoExportLoads(), 1u);
  }
  InstallTokenModule();  // replaces the variant
  Loaded module(os::kTokenModuleFile);
  ASSERT_NE(module.get(), nullptr) << os::LastLoadError();
  // Counts the first load in this test and this one; the variant's load in between went to its own
  // counter.
  EXPECT_EQ(TokenLoads(), 2u);
}

TEST(PrivateModuleFolder, EachProcessHasItsOwnFolderUnderTheBuildTree) {
  const auto folder = PrivateModuleDir();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(folder.parent_path().filename().string(), "run");
  // Both sides are made canonical, so a symbolic link or another spelling of the same folder does
  // not count as a difference.
  EXPECT_EQ(std::filesystem::canonical(folder.parent_path().parent_path()), std::filesystem::canonical(BuildDir()));
  const std::string name = folder.filename().string();
  // Searching backwards from position 0 can match only at the start of the name. The dash ends the
  // number, so process 123 does not accept a folder that begins with 1234-.
  EXPECT_EQ(name.rfind(std::to_string(os::ProcessId()) + "-", 0), 0u) << name;
  EXPECT_TRUE(std::filesystem::is_regular_file(WrapperPath().parent_path().parent_path() / "modules" /
                                               os::kTokenModuleFile));
}

TEST(HostKind, KnownHostIsToldFromTheExecutablePath) {
  // A host name counts as a folder in the path as well as the file itself, in any letter case and
  // with either kind of slash.
  EXPECT_TRUE(IsKnownHostPath("Z:\\build\\hosts\\KVCLIENT.EXE\\fakes_selftest.exe"));
  EXPECT_TRUE(IsKnownHostPath("/b/hosts/kelvoradm.exe.d/t"));
  EXPECT_TRUE(IsKnownHostPath("C:\\Program Files\\KelvorAdm.exe"));
  EXPECT_FALSE(IsKnownHostPath("/b/hosts/unknown/t"));
  // One letter short of the full name, so a partial match is not enough.
  EXPECT_FALSE(IsKnownHostPath("C:\\kvclient.ex\\t.exe"));
  // Compares the two answers with each other, so the same case holds whichever host folder the
  // test is run from.
  EXPECT_EQ(RunningAsKnownHost(), HostFolderName() != "unknown") << ExecutablePath().string();
}

}  // namespace
