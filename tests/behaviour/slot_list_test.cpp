// C_GetSlotList and the reload of the token module while it reports no slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/host_fixture.h"
#include "support/entry_calls.h"

namespace kctest {
namespace {

// The host's arguments of its first C_Initialize.
CK_C_INITIALIZE_ARGS hostArgs{};

class SlotList : public HostFixture {
 protected:
  SlotList() : HostFixture(Setting().InitializedWith(&hostArgs)) {}

  // The count that each slot-list query found on entry.
  std::vector<CK_ULONG> CountsOnEntry() const {
    std::vector<CK_ULONG> counts;
    for (const SlotQuery& query : token.slotQueries) counts.push_back(query.countOnEntry);
    return counts;
  }
};

TEST_F(SlotList, PresentTokensOnlyIsForwardedOnceEvenWithNoneFound) {
  token.slots = {};
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);

  EXPECT_EQ(count, 0u);
  auto calls = TokenCalls();
  ASSERT_EQ(calls.size(), 1u) << Describe(calls);
  EXPECT_EQ(arg<CK_BBOOL>(calls[0], 0), CK_TRUE);
  EXPECT_EQ(TokenUnloads(), 0u);
}

TEST_F(SlotList, OneSlotIsForwardedOnceWithoutReload) {
  token.slots = {4};
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);

  EXPECT_EQ(count, 1u);
  EXPECT_EQ(TokenCalls().size(), 1u);
  EXPECT_EQ(TokenUnloads(), 0u);
}

TEST_F(SlotList, NullCountIsRefusedWithoutCallingTheToken) {
  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(TokenCalls().empty());
}

TEST_F(SlotList, SlotAppearingAtTheSecondAttemptEndsTheReloadWithThatAttemptsAnswer) {
  token.slots = {6};
  token.NoSlotFor(2);
  auto initializations = RecordInitializations();
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);

  // Each attempt finalises the token module, unloads the dialog module, then the token module,
  // loads both afresh and initialises the token module without the host's arguments.
  std::vector<uint32_t> ids;
  for (const kcf_call& call : Calls()) ids.push_back(call.id);
  const std::vector<uint32_t> attempt = {KCF_C_Finalize, KCF_EV_DIALOG_UNLOADED, KCF_EV_TOKEN_UNLOADED, KCF_EV_TOKEN_LOADED,
                                         KCF_C_GetFunctionList,  KCF_EV_DIALOG_LOADED,  KCF_DLG_GetFunctionList,
                                         KCF_C_Initialize,       KCF_C_GetSlotList};
  std::vector<uint32_t> expected = {KCF_C_GetSlotList};
  expected.insert(expected.end(), attempt.begin(), attempt.end());
  expected.insert(expected.end(), attempt.begin(), attempt.end());
  EXPECT_EQ(ids, expected) << Describe(Calls());
  EXPECT_EQ(*initializations, (std::vector<InitializeSeen>{OsLocking(), OsLocking()}));
  EXPECT_EQ(TokenLoads(), 3u);
  EXPECT_EQ(TokenUnloads(), 2u);

  // The freshly loaded module stays in use.
  ClearCalls();
  CK_SLOT_INFO info;
  EXPECT_EQ(wrapper->C_GetSlotInfo(6, &info), CKR_OK);
  auto calls = TokenCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].generation, 3u);
  EXPECT_EQ(StaleCalls(), 0u);
}

// Every load of the token module that the wrapper initialised is finalised before it is unloaded,
// once and with no arguments, so that it lets go of what it holds (a reader service's contexts);
// one whose initialisation failed is not. The load that stays in use stays initialised.
TEST_F(SlotList, TheReloadFinalizesEachLoadItInitializedBeforeUnloadingIt) {
  const struct {
    const char* name;
    uint64_t queriesWithoutSlot;
    std::vector<CK_RV> reloadInitializations;  // the answers of the reloaded loads, in order
    std::vector<size_t> finalizesPerLoad;      // of loads 1, 2, ...
  } cases[] = {
      {"one attempt", 1, {CKR_OK}, {1, 0}},
      {"three attempts", 3, {CKR_OK, CKR_OK, CKR_OK}, {1, 1, 1, 0}},
      {"a reloaded load that did not start", 2, {CKR_DEVICE_ERROR, CKR_OK}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the load in use, initialised.
    ClearCalls();
    const uint32_t firstLoad = TokenLoads();
    token.slots = {6};
    token.NoSlotFor(c.queriesWithoutSlot);
    size_t initialization = 0;
    FakeToken::On(&CK_FUNCTION_LIST::C_Initialize, [&](const kcf_call&) {
      return initialization < c.reloadInitializations.size() ? c.reloadInitializations[initialization++] : CKR_OK;
    });
    CK_ULONG count = 0;

    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);

    std::vector<size_t> finalizes(c.finalizesPerLoad.size(), 0);
    std::vector<bool> unloaded(c.finalizesPerLoad.size(), false);
    for (const kcf_call& call : Calls()) {
      if (call.module != KCF_MODULE_TOKEN) continue;
      const size_t load = call.generation - firstLoad;
      if (load >= finalizes.size()) {
        ADD_FAILURE() << "a call of an unexpected load: " << Describe({call});
        continue;
      }
      if (call.id == KCF_EV_TOKEN_UNLOADED) unloaded[load] = true;
      if (call.id != KCF_C_Finalize) continue;
      EXPECT_FALSE(unloaded[load]) << "finalised after its unload";
      EXPECT_EQ(arg<CK_VOID_PTR>(call, 0), nullptr);
      ++finalizes[load];
    }
    EXPECT_EQ(finalizes, c.finalizesPerLoad) << Describe(Calls());
    EXPECT_EQ(TokenLoads() - firstLoad, c.queriesWithoutSlot);
    EXPECT_EQ(std::count(unloaded.begin(), unloaded.end(), true), static_cast<long>(c.queriesWithoutSlot));
  }
}

// The reloaded module is called by the slot-event waiter beside the lock holder, so the wrapper
// asks it to lock; only a module that cannot is initialised without arguments.
TEST_F(SlotList, TheReloadedModuleIsAskedForOsLockingAndWithoutArgumentsOnlyIfItCannotLock) {
  const struct {
    CK_RV answerToLocking;
    std::vector<InitializeSeen> expected;
  } cases[] = {
      {CKR_OK, {OsLocking()}},
      {CKR_CANT_LOCK, {OsLocking(), NoArguments()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerToLocking);
    token.slots = {2};
    token.NoSlotFor(1);
    auto initializations = RecordInitializations(
        [&](const InitializeSeen& seen) { return seen.withArguments ? c.answerToLocking : CKR_OK; });
    CK_ULONG count = 0;
    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(*initializations, c.expected);
    // Initialised either way: the module works without a further C_Initialize.
    CK_SLOT_INFO info;
    EXPECT_EQ(wrapper->C_GetSlotInfo(2, &info), CKR_OK);
  }
}

TEST_F(SlotList, QueryThatFailsButLeavesNoSlotReloadsToo) {
  token.slots = {2};
  token.NoSlotFor(1, CKR_DEVICE_ERROR);
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);

  EXPECT_EQ(count, 1u);
  EXPECT_EQ(TokenUnloads(), 1u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetSlotList).size(), 2u);
}

TEST_F(SlotList, ReloadWhoseModuleGivesNoTableFailsAndLeavesTheWrapperUninitialised) {
  token.slots = {};
  token.During(&CK_FUNCTION_LIST::C_GetSlotList, [](const kcf_call&) {
    FakeToken::WithholdTable();  // the next load of the module will fail
  });
  CK_ULONG count = 0;

  EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_GENERAL_ERROR);
  EXPECT_EQ(TokenLoads(), 2u);
  EXPECT_EQ(CallsTo(&CK_FUNCTION_LIST::C_GetSlotList).size(), 1u);  // no further attempt
  CK_SLOT_INFO info;
  EXPECT_EQ(wrapper->C_GetSlotInfo(0, &info), CKR_CRYPTOKI_NOT_INITIALIZED);

  // The next C_Initialize loads the module again and gives it the host's arguments.
  FakeToken::WithholdTable(false);
  ClearCalls();
  CK_C_INITIALIZE_ARGS again{};
  EXPECT_EQ(wrapper->C_Initialize(&again), CKR_OK);
  auto inits = CallsTo(&CK_FUNCTION_LIST::C_Initialize);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(arg<CK_VOID_PTR>(inits[0], 0), &again);
  EXPECT_EQ(wrapper->C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(StaleCalls(), 0u);
}

// Every attempt's query is given the host's buffer with the size that the host gave, not the 0
// that the query before left: a buffer large enough gets the list with CKR_OK; one too small
// gets CKR_BUFFER_TOO_SMALL with the count needed, which ends the reload as well.
TEST_F(SlotList, EachAttemptFillsTheHostsBufferOrAsksForALargerOne) {
  const struct {
    const char* name;
    std::vector<CK_SLOT_ID> slots;
    uint64_t queriesWithoutSlot;
    CK_RV rv;
  } cases[] = {
      {"one slot at the first attempt", {6}, 1, CKR_OK},
      {"two slots at the second attempt", {8, 9}, 2, CKR_OK},
      {"as many slots as the buffer holds", {1, 2, 3, 4}, 1, CKR_OK},
      {"more slots than the buffer holds", {1, 2, 3, 4, 5}, 1, CKR_BUFFER_TOO_SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token.slots = c.slots;
    token.NoSlotFor(c.queriesWithoutSlot);
    token.slotQueries.clear();
    const uint32_t unloadsBefore = TokenUnloads();
    CK_SLOT_ID slots[4] = {};
    CK_ULONG count = 4;

    EXPECT_EQ(wrapper->C_GetSlotList(CK_FALSE, slots, &count), c.rv);

    EXPECT_EQ(count, c.slots.size());
    EXPECT_EQ(CountsOnEntry(), std::vector<CK_ULONG>(c.queriesWithoutSlot + 1, 4));
    EXPECT_EQ(TokenUnloads() - unloadsBefore, c.queriesWithoutSlot);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(std::vector<CK_SLOT_ID>(slots, slots + count), c.slots);
    }
  }
}

}  // namespace
}  // namespace kctest
