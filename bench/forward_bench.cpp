// What a plain forward costs a host: the wrapper's entry point against a direct call of the
// same token function, alone and with other threads calling at once.
#include <benchmark/benchmark.h>

#include "platform/os.h"
#include "wrapper/pkcs11.h"
#include "wrapper/state.h"

namespace {

CK_RV TokenGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  benchmark::DoNotOptimize(pInfo);
  return slotID == 0 ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_FUNCTION_LIST tokenTable{};

void StandInToken() {
  static bool ready = [] {
    // The test executable links the wrapper's code directly, so nobody maps it: prepare the
    // state as the library's attach does.
    kc::PrepareProcessState(nullptr);
    tokenTable.C_GetSlotInfo = TokenGetSlotInfo;
    kc::wrapperState.tokenFunctions = &tokenTable;
    return true;
  }();
  benchmark::DoNotOptimize(ready);
}

void DirectCall(benchmark::State& state) {
  StandInToken();
  CK_SLOT_INFO info;
  CK_FUNCTION_LIST* volatile token = &tokenTable;
  for (auto _ : state) benchmark::DoNotOptimize(token->C_GetSlotInfo(0, &info));
}

void PlainForward(benchmark::State& state) {
  StandInToken();
  CK_SLOT_INFO info;
  for (auto _ : state) benchmark::DoNotOptimize(C_GetSlotInfo(0, &info));
}

BENCHMARK(DirectCall);
BENCHMARK(PlainForward);
BENCHMARK(PlainForward)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
