// The test dialog module: DLG_GetFunctionList and the three entries of its table record their
// calls in the control library and answer as the test scripted (DLG_OK unless told otherwise).
#include "fakes/fake_args.h"
#include "fakes/fake_control.h"

namespace {

struct LoadRecord {
  uint32_t generation;
  LoadRecord() : generation(kcf_module_loaded(KCF_MODULE_DIALOG)) {}
  ~LoadRecord() { kcf_module_unloaded(KCF_MODULE_DIALOG, generation); }
  LoadRecord(const LoadRecord&) = delete;
  LoadRecord& operator=(const LoadRecord&) = delete;
};

LoadRecord g_load;

uint32_t Answer(uint32_t id, const kcf_detail::Words& words) {
  return static_cast<uint32_t>(kcf_module_call(KCF_MODULE_DIALOG, g_load.generation, id, words.v, words.n));
}

// Entry 0 is never to be called; if it is, the record shows it.
uint32_t Reserved() { return Answer(KCF_DLG_Reserved, kcf_detail::MakeWords()); }

uint32_t PromptPin(const DLG_PIN_REQUEST* request, DLG_PIN_BUFFER* buffer) {
  return Answer(KCF_DLG_PromptPin, kcf_detail::MakeWords(request, buffer));
}

uint32_t ShowPinLocked(const char* label) { return Answer(KCF_DLG_ShowPinLocked, kcf_detail::MakeWords(label)); }

const DLG_FUNCTION_LIST kTable = {reinterpret_cast<void*>(&Reserved), &PromptPin, &ShowPinLocked};

}  // namespace

// Exported by the module's export list, as the token module's entries are.
extern "C" DLG_FUNCTION_LIST* DLG_GetFunctionList(void) {
  DLG_FUNCTION_LIST* table =
      kcf_table_withheld(KCF_MODULE_DIALOG) ? nullptr : kcf_dialog_table(g_load.generation, &kTable);
  kcf_module_call(KCF_MODULE_DIALOG, g_load.generation, KCF_DLG_GetFunctionList, nullptr, 0);
  return table;
}
