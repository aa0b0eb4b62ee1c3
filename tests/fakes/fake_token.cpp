// The test token module. It has no behaviour of its own: every entry records its call in the
// control library and returns what the test scripted there.
//
// Built twice: as the token module, and with KCF_WITHOUT_TABLE_EXPORT as a module whose
// C_GetFunctionList is not exported (the export lists are made by the build).
#include <stdexcept>

#include "fakes/fake_args.h"
#include "fakes/fake_control.h"

#if defined(KCF_WITHOUT_TABLE_EXPORT)
#define KCF_THIS_MODULE KCF_MODULE_TOKEN_NOEXPORT
#else
#define KCF_THIS_MODULE KCF_MODULE_TOKEN
#endif

namespace {

// Constructed when the module is mapped, destroyed when it is unmapped (or at process exit),
// which is what tells the control library that this load's tables are stale.
struct LoadRecord {
  uint32_t generation;
  LoadRecord() : generation(kcf_module_loaded(KCF_THIS_MODULE)) {}
  ~LoadRecord() { kcf_module_unloaded(KCF_THIS_MODULE, generation); }
  LoadRecord(const LoadRecord&) = delete;
  LoadRecord& operator=(const LoadRecord&) = delete;
};

LoadRecord g_load;

// The module's own table, copied per load by the control library. Entries point to the
// exported functions, as in a real module; -Bsymbolic binds them to this module's own.
const CK_FUNCTION_LIST kTable = {
    {2, 40},
#define KC_FUNCTION(name, params, args) name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
};

CK_RV Answer(uint32_t id, const kcf_detail::Words& words) {
  if (id == KCF_C_GetFunctionList && words.n == 1 && words.v[0] != 0) {
    auto* out = reinterpret_cast<CK_FUNCTION_LIST_PTR_PTR>(words.v[0]);
    *out = kcf_table_withheld(KCF_THIS_MODULE) ? nullptr
                                               : kcf_token_table(KCF_THIS_MODULE, g_load.generation, &kTable);
  }
  const CK_RV rv = kcf_module_call(KCF_THIS_MODULE, g_load.generation, id, words.v, words.n);
  if (rv == KCF_THROW_RESULT) throw std::runtime_error("the test token module's scripted fault");
  return rv;
}

}  // namespace

extern "C" {

#define KC_FUNCTION(name, params, args) \
  CK_RV name params { return Answer(KCF_##name, kcf_detail::MakeWords args); }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

}  // extern "C"
