// A token module whose function table leaves entries NULL, as modules that implement only part of
// the interface do: a call of such an entry answers CKR_FUNCTION_NOT_SUPPORTED and reaches
// nothing; where the wrapper needs the entry for its own work it goes on as if the module had
// given that answer; a module without C_Initialize is no module to use. Each load of the module
// is served by its own table, also when a reload swaps one module for another.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/entry_calls.h"
#include "support/host_fixture.h"

namespace kctest {
namespace {

// The entries that the wrapper passes on as they are (the KC_FORWARD rows of the table).
std::set<uint32_t> PlainForwards() {
  std::set<uint32_t> ids;
#define KC_FUNCTION(name, params, args)
#define KC_FORWARD(name, params, args) ids.insert(KCF_##name);
#include "wrapper/pkcs11_functions.inc"
#undef KC_FORWARD
#undef KC_FUNCTION
  return ids;
}

// The tables of the next loads leave every entry NULL but the ones named.
void LeaveEveryEntryNullBut(const std::set<uint32_t>& kept) {
  for (uint32_t id = 0; id < KCF_TOKEN_FUNCTION_COUNT; ++id) FakeToken::LeaveEntryNull(id, kept.count(id) == 0);
}

// The wrapper is loaded; each test says which entries the module's table leaves NULL before the
// C_Initialize that loads the module.
class TokenTableWithNullEntries : public HostFixture {
 protected:
  TokenTableWithNullEntries() : HostFixture(Setting().NotInitialized()) {}

  // C_GetSlotList(CK_FALSE, ...) while the module reports no slot for one query: one reload.
  void ReloadOnce() {
    token.NoSlotFor(1);
    CK_ULONG count = 0;
    ASSERT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, token.slots.size());
  }
};

TEST_F(TokenTableWithNullEntries, EveryPlainForwardOfANullEntryAnswersNotSupportedAndCallsNothing) {
  LeaveEveryEntryNullBut({KCF_C_Initialize});
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  const std::set<uint32_t> forwards = PlainForwards();
  ASSERT_EQ(forwards.size(), 52u);

  size_t checked = 0;
  for (const EntryCall& entry : AllEntries()) {
    if (forwards.count(entry.id) == 0) continue;
    SCOPED_TRACE(NameOf(entry.id));
    ClearCalls();
    std::vector<uintptr_t> sent;
    EXPECT_EQ(entry.callWithSeed(wrapper, entry.id + 1, sent), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(Calls().empty()) << Describe(Calls());
    ++checked;
  }
  EXPECT_EQ(checked, forwards.size());
}

// The entry points that do more than forward: each meets the NULL entry as a module answering
// CKR_FUNCTION_NOT_SUPPORTED, and none of them calls anything.
TEST_F(TokenTableWithNullEntries, TheWrappersOwnEntriesGoOnAsIfTheModuleAnsweredNotSupported) {
  LeaveEveryEntryNullBut({KCF_C_Initialize});
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  constexpr CK_SESSION_HANDLE kSession = 0x21;
  CK_UTF8CHAR pin[] = "1234";
  CK_UTF8CHAR newPin[] = "5678";
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE privateCertificate[] = {{CKA_CLASS, &certificate, sizeof(certificate)},
                                       {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                                       {CKA_TOKEN, &yes, 1},
                                       {CKA_PRIVATE, &yes, 1}};
  CK_INFO info;
  CK_TOKEN_INFO tokenInfo;
  CK_SLOT_ID list[2] = {};
  CK_ULONG count = 2;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE object = 0;
  CK_SLOT_ID slot = 0;
  CK_BYTE seed[4] = {1, 2, 3, 4};

  const struct {
    const char* call;
    std::function<CK_RV()> make;
    CK_RV expected;
  } cases[] = {
      {"C_GetInfo", [&] { return wrapper->C_GetInfo(&info); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"C_GetTokenInfo", [&] { return wrapper->C_GetTokenInfo(1, &tokenInfo); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"C_GetSlotList of present tokens", [&] { return wrapper->C_GetSlotList(CK_TRUE, list, &count); },
       CKR_FUNCTION_NOT_SUPPORTED},
      // A count of 2 stays 2: no reload, as for a module that answers so.
      {"C_GetSlotList of all slots", [&] { return wrapper->C_GetSlotList(CK_FALSE, list, &count); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_OpenSession", [&] { return wrapper->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_CloseAllSessions", [&] { return wrapper->C_CloseAllSessions(1); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"C_Login", [&] { return wrapper->C_Login(kSession, CKU_USER, pin, 4); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SetPIN", [&] { return wrapper->C_SetPIN(kSession, pin, 4, newPin, 4); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"C_CreateObject", [&] { return wrapper->C_CreateObject(kSession, privateCertificate, 4, &object); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_DestroyObject", [&] { return wrapper->C_DestroyObject(kSession, 0x501); }, CKR_FUNCTION_NOT_SUPPORTED},
      {"C_SetAttributeValue", [&] { return wrapper->C_SetAttributeValue(kSession, 0x501, privateCertificate, 1); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_FindObjectsInit", [&] { return wrapper->C_FindObjectsInit(kSession, privateCertificate, 4); },
       CKR_FUNCTION_NOT_SUPPORTED},
      // Its one variant: the token's answer never reaches the host.
      {"C_SeedRandom", [&] { return wrapper->C_SeedRandom(kSession, seed, sizeof(seed)); }, CKR_OK},
      {"C_WaitForSlotEvent", [&] { return wrapper->C_WaitForSlotEvent(0, &slot, nullptr); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"C_WaitForSlotEvent without blocking", [&] { return wrapper->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); },
       CKR_NO_EVENT},
      // Closes the sessions of the slots it could list: none.
      {"C_Finalize", [&] { return wrapper->C_Finalize(nullptr); }, CKR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ClearCalls();
    std::memset(&info, 0xA5, sizeof(info));
    std::memset(&tokenInfo, 0xA5, sizeof(tokenInfo));
    count = 2;

    EXPECT_EQ(c.make(), c.expected);

    EXPECT_TRUE(Calls().empty()) << Describe(Calls());
    const auto* infoBytes = reinterpret_cast<const unsigned char*>(&info);
    const auto* tokenInfoBytes = reinterpret_cast<const unsigned char*>(&tokenInfo);
    for (size_t i = 0; i < sizeof(info); ++i) ASSERT_EQ(infoBytes[i], 0xA5) << "C_GetInfo's byte " << i;
    for (size_t i = 0; i < sizeof(tokenInfo); ++i) ASSERT_EQ(tokenInfoBytes[i], 0xA5) << "C_GetTokenInfo's byte " << i;
    EXPECT_EQ(count, 2u);
  }
  EXPECT_EQ(TokenUnloads(), 0u);
}

// As a module that fills only what it needs: the entries it has answer, the others do not crash.
TEST_F(TokenTableWithNullEntries, TheEntriesThatAreThereServeAsBefore) {
  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_GenerateRandom);
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(wrapper->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_NE(session, 0u);
  ClearCalls();

  CK_BYTE random[16];
  EXPECT_EQ(wrapper->C_GenerateRandom(session, random, sizeof(random)), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(Calls().empty()) << Describe(Calls());

  CK_INFO info{};
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.libraryDescription), 32), "Kelvora Cryptoki Wrapper        ");
  CK_SESSION_INFO sessionInfo{};
  EXPECT_EQ(wrapper->C_GetSessionInfo(session, &sessionInfo), CKR_OK);
  EXPECT_EQ(sessionInfo.slotID, 1u);
  EXPECT_EQ(TokenCallNames(), (std::vector<std::string>{"C_GetInfo", "C_GetSessionInfo"}));
}

// Without C_Initialize the module cannot be started: it is refused as a module that gives no
// table is, and the next C_Initialize loads the module afresh.
TEST_F(TokenTableWithNullEntries, AModuleWithoutInitializeIsNotUsedAndTheNextInitializeLoadsItAgain) {
  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_Initialize);
  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_GENERAL_ERROR);
  CK_INFO info;
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(TokenCallNames(), std::vector<std::string>{"C_GetFunctionList"}) << Describe(Calls());

  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_Initialize, false);
  EXPECT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(TokenLoads(), 2u);
  EXPECT_EQ(TokenUnloads(), 1u);
  EXPECT_EQ(wrapper->C_GetInfo(&info), CKR_OK);
  const auto inits = CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].generation, 2u);
}

TEST_F(TokenTableWithNullEntries, AReloadWhoseFreshModuleHasNoInitializeFailsAndLeavesTheWrapperUninitialised) {
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_Initialize);
  token.NoSlotFor(1);
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_GENERAL_ERROR);

  EXPECT_EQ(TokenLoads(), 2u);
  CK_SLOT_INFO info;
  EXPECT_EQ(wrapper->C_GetSlotInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_GetSlotList).size() == 1u) << Describe(Calls());
}

// The reload swaps one load of the module for the next: each call is served by the table of the
// load it reaches, never by what a load that has gone had or lacked.
TEST_F(TokenTableWithNullEntries, EachLoadIsServedByItsOwnTable) {
  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_GenerateRandom);
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  CK_BYTE random[8];
  CK_SLOT_INFO info;
  EXPECT_EQ(wrapper->C_GenerateRandom(1, random, sizeof(random)), CKR_FUNCTION_NOT_SUPPORTED);

  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_GenerateRandom, false);
  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_GetSlotInfo);
  ReloadOnce();
  ClearCalls();
  EXPECT_EQ(wrapper->C_GenerateRandom(1, random, sizeof(random)), CKR_OK);
  EXPECT_EQ(wrapper->C_GetSlotInfo(1, &info), CKR_FUNCTION_NOT_SUPPORTED);
  auto calls = TokenCalls();
  ASSERT_EQ(calls.size(), 1u) << Describe(calls);
  EXPECT_EQ(calls[0].id, static_cast<uint32_t>(KCF_C_GenerateRandom));
  EXPECT_EQ(calls[0].generation, 2u);

  FakeToken::LeaveEntryNull(&CK_FUNCTION_LIST::C_GetSlotInfo, false);
  ReloadOnce();
  ClearCalls();
  EXPECT_EQ(wrapper->C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(wrapper->C_GenerateRandom(1, random, sizeof(random)), CKR_OK);
  calls = TokenCalls();
  ASSERT_EQ(calls.size(), 2u) << Describe(calls);
  EXPECT_EQ(calls[0].generation, 3u);
  EXPECT_EQ(calls[1].generation, 3u);
}

}  // namespace
}  // namespace kctest
