// The one test that lets the reload run all its attempts, about a minute in real time.
#include <gtest/gtest.h>

#include "support/host_fixture.h"

namespace kctest {
namespace {

using SlotListFullReload = HostFixture;

TEST_F(SlotListFullReload, NoSlotEverMeans61AttemptsThenOkWithCountZero) {
  token.slots = {};
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);

  EXPECT_EQ(count, 0u);
  EXPECT_EQ(TokenUnloads(), 61u);
  EXPECT_EQ(DialogUnloads(), 61u);
  EXPECT_EQ(TokenLoads(), 62u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Initialize).size(), 61u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetSlotList).size(), 62u);
  EXPECT_EQ(StaleCalls(), 0u);
  // Each load the wrapper initialised is finalised before it goes; the last one stays in use.
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_Finalize).size(), 61u);
}

}  // namespace
}  // namespace kctest
