// The one test that lets the reload run all its attempts, about a minute in real time.
#include <gtest/gtest.h>

#include "support/fake_script.h"
#include "support/harness.h"
#include "support/lifecycle_helpers.h"

namespace kctest {
namespace {

TEST(SlotListFullReload, NoSlotEverMeans61AttemptsThenOkWithCountZero) {
  InstallTokenModule();
  InstallDialogModule();
  CK_FUNCTION_LIST* wrapper = LoadWrapper();
  ASSERT_EQ(wrapper->C_Initialize(nullptr), CKR_OK);
  ReportSlots({});
  ClearCalls();
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);

  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TokenUnloads(), 61u);
  EXPECT_EQ(DialogUnloads(), 61u);
  EXPECT_EQ(TokenLoads(), 62u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Initialize).size(), 61u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetSlotList).size(), 62u);
  EXPECT_EQ(StaleCalls(), 0u);
  EXPECT_TRUE(CallsTo(&CK_FUNCTION_LIST::C_Finalize).empty());
}

}  // namespace
}  // namespace kctest
