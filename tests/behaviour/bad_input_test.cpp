// Every entry point that reads an argument itself, called with each null pointer and each
// out-of-range length or flag it could meet, before C_Initialize, initialised and after
// C_Finalize: one table of the input and the result expected. Pointers that the call may not
// write through (none of these calls may write) point at the end of a guarded page filled with
// a pattern; the page must stay as it was, and a read or write past it crashes the test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_script.h"
#include "support/harness.h"
#include "support/test_os.h"

namespace kctest {
namespace {

// What the test token answers to every call: it tells the token's answer from the wrapper's.
constexpr CK_RV kTokenAnswer = CKR_DEVICE_ERROR;
constexpr unsigned char kPattern = 0x5A;

// The last `size` bytes of a readable page, followed by an inaccessible one.
class GuardedBytes {
 public:
  GuardedBytes() : base(static_cast<unsigned char*>(os::AllocateGuardedPages(&page))) {
    if (base != nullptr) std::memset(base, kPattern, page);
  }
  ~GuardedBytes() {
    if (base != nullptr) os::FreeGuardedPages(base, page);
  }
  template <class T>
  T* End(size_t size = sizeof(T)) {
    return reinterpret_cast<T*>(base + page - size);
  }
  bool Untouched() const {
    for (size_t i = 0; i < page; ++i)
      if (base[i] != kPattern) return false;
    return true;
  }
  bool Ready() const { return base != nullptr; }

 private:
  size_t page = 0;
  unsigned char* base;
};

struct Row {
  const char* input;
  std::function<CK_RV(CK_FUNCTION_LIST*, GuardedBytes&)> call;
  CK_RV initialized;  // the result while the token module is loaded (kTokenAnswer: the token's)
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"C_GetInfo, null pInfo", [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_GetInfo(nullptr); }, kTokenAnswer},
      {"C_GetInfo, token fails", [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_GetInfo(g.End<CK_INFO>()); },
       kTokenAnswer},
      {"C_GetTokenInfo, null pInfo",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_GetTokenInfo(1, nullptr); }, kTokenAnswer},
      {"C_GetTokenInfo, token fails",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_GetTokenInfo(1, g.End<CK_TOKEN_INFO>()); }, kTokenAnswer},
      {"C_GetSlotList, all slots, null pulCount",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_GetSlotList(CK_FALSE, g.End<CK_SLOT_ID>(), nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_GetSlotList, all slots, null list and pulCount",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_GetSlotList, present slots, null pulCount",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_GetSlotList(CK_TRUE, nullptr, nullptr); }, kTokenAnswer},
      {"C_GetSlotList, tokenPresent 0x7F, null pulCount",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_GetSlotList(0x7F, nullptr, nullptr); }, kTokenAnswer},
      {"C_OpenSession, null phSession",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); },
       kTokenAnswer},
      {"C_OpenSession, flags without CKF_SERIAL_SESSION",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) {
         return f->C_OpenSession(1, 0, nullptr, nullptr, g.End<CK_SESSION_HANDLE>());
       },
       kTokenAnswer},
      {"C_Login, null pPin with a length",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_Login(1, CKU_USER, nullptr, 4); }, CKR_PIN_INCORRECT},
      {"C_Login, PIN of length 0",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_Login(1, CKU_USER, g.End<CK_UTF8CHAR>(0), 0); },
       CKR_PIN_INCORRECT},
      {"C_Login, PIN of 9 bytes at the end of memory",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_Login(1, CKU_USER, g.End<CK_UTF8CHAR>(9), 9); },
       kTokenAnswer},
      {"C_Login, one-byte PIN at the end of memory, unknown user type",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_Login(1, 0x7777, g.End<CK_UTF8CHAR>(1), 1); },
       kTokenAnswer},
      {"C_SetPIN, old PIN of 9 bytes (not a PIN), null new PIN",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_SetPIN(1, g.End<CK_UTF8CHAR>(9), 9, nullptr, 0); },
       RunningAsKnownHost() ? CKR_OK : CKR_PIN_LEN_RANGE},
      {"C_CreateObject, null template with a count",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) { return f->C_CreateObject(1, nullptr, 2, g.End<CK_OBJECT_HANDLE>()); },
       CKR_ARGUMENTS_BAD},
      {"C_CreateObject, null template, count 0, null phObject",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_CreateObject(1, nullptr, 0, nullptr); }, kTokenAnswer},
      {"C_CreateObject, attributes with null and short values at the end of memory",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) {
         CK_ATTRIBUTE t[] = {{CKA_CERTIFICATE_TYPE, g.End<CK_BYTE>(3), 3}, {CKA_TOKEN, nullptr, 1},
                             {CKA_PRIVATE, g.End<CK_BYTE>(0), 0}};
         return f->C_CreateObject(1, t, 3, nullptr);
       },
       kTokenAnswer},
      {"C_FindObjectsInit, null template with a count",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_FindObjectsInit(1, nullptr, 3); }, CKR_ARGUMENTS_BAD},
      {"C_FindObjectsInit, attributes with null and short values at the end of memory",
       [](CK_FUNCTION_LIST* f, GuardedBytes& g) {
         CK_ATTRIBUTE t[] = {{CKA_PRIVATE, nullptr, 1}, {CKA_TOKEN, g.End<CK_BYTE>(0), 0},
                             {CKA_CERTIFICATE_TYPE, g.End<CK_BYTE>(1), 1}};
         return f->C_FindObjectsInit(1, t, 3);
       },
       kTokenAnswer},
      {"C_SetAttributeValue, null template with a count",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_SetAttributeValue(1, 2, nullptr, 3); }, kTokenAnswer},
      {"C_DestroyObject, handle 0", [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_DestroyObject(1, 0); },
       kTokenAnswer},
      {"C_WaitForSlotEvent, not blocking, null pSlot",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); },
       CKR_ARGUMENTS_BAD},
      {"C_WaitForSlotEvent, blocking, null pSlot",
       [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_WaitForSlotEvent(0, nullptr, nullptr); }, CKR_ARGUMENTS_BAD},
      {"C_CloseAllSessions, unknown slot", [](CK_FUNCTION_LIST* f, GuardedBytes&) { return f->C_CloseAllSessions(0x7FFF); },
       kTokenAnswer},
  };
  return rows;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTokenModule();
    InstallDialogModule();
    f = LoadWrapper();
  }
  void AnswerEverything(CK_RV rv) {
    for (uint32_t id = 0; id < KCF_TOKEN_FUNCTION_COUNT; ++id) FakeToken::Answer(id, rv);
    FakeToken::Answer(&CK_FUNCTION_LIST::C_Initialize, CKR_OK);
    FakeToken::Answer(&CK_FUNCTION_LIST::C_Finalize, CKR_OK);
  }
  // Every row: its result, and the guarded page as it was where the call may not write.
  void RunRows(bool loaded) {
    for (const Row& row : Rows()) {
      GuardedBytes guard;
      ASSERT_TRUE(guard.Ready());
      const CK_RV expected = loaded ? row.initialized : CKR_CRYPTOKI_NOT_INITIALIZED;
      EXPECT_EQ(row.call(f, guard), expected) << row.input;
      EXPECT_TRUE(guard.Untouched()) << row.input << ": the host's memory was written";
    }
    EXPECT_EQ(StaleCalls(), 0u);
    EXPECT_EQ(Overlaps(), 0u);
  }
  CK_FUNCTION_LIST* f = nullptr;
};

TEST_F(BadInput, BeforeInitializeEveryRowIsNotInitializedAndReachesNothing) {
  GuardedBytes guard;
  ASSERT_TRUE(guard.Ready());
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(WrapperSymbol("C_GetFunctionList"));
  EXPECT_EQ(getFunctionList(nullptr), CKR_ARGUMENTS_BAD);
  RunRows(false);
  EXPECT_TRUE(TokenCallNames().empty());
}

TEST_F(BadInput, InitializedEveryRowGivesItsResult) {
  AnswerEverything(kTokenAnswer);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  RunRows(true);
}

// C_Finalize keeps the modules loaded, so the rows answer as before it.
TEST_F(BadInput, AfterFinalizeEveryRowGivesItsResult) {
  AnswerEverything(kTokenAnswer);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  RunRows(true);
}

}  // namespace
}  // namespace kctest
