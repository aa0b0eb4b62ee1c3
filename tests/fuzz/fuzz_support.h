// What the fuzz targets share: the input read as a script, and an in-process token module whose
// every entry goes to one handler, made the wrapper's loaded module directly (the targets link
// the product's object files, without the library frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "auth/dialog_module.h"
#include "fakes/fake_args.h"
#include "wrapper/pkcs11.h"
#include "wrapper/state.h"

namespace kcfuzz {

// The input as a script: every read past its end gives zeros, and Done() tells that it ended.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool Done() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Below(uint32_t limit) { return limit == 0 ? 0 : Byte() % limit; }
  bool Bit() { return (Byte() & 1) != 0; }
  CK_ULONG Word() {
    CK_ULONG value = 0;
    for (size_t i = 0; i < sizeof(value); ++i) value = (value << 8) | Byte();
    return value;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(Byte());
    return out;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

// Bytes in a heap block of exactly their size, so that a read past the last one is caught.
class ExactBytes {
 public:
  explicit ExactBytes(const std::vector<uint8_t>& bytes)
      : block(static_cast<uint8_t*>(std::malloc(bytes.size()))), count(bytes.size()) {
    // An empty value still gets an address (the sanitizer's, of no readable byte).
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  }
  ~ExactBytes() { std::free(block); }
  ExactBytes(const ExactBytes&) = delete;
  ExactBytes& operator=(const ExactBytes&) = delete;
  uint8_t* get() const { return block; }
  size_t size() const { return count; }

 private:
  uint8_t* block;
  size_t count;
};

using TokenHandler = std::function<CK_RV(uint32_t id, const uintptr_t* args)>;

// The handler every entry of the in-process token module calls; null answers CKR_OK.
inline TokenHandler& Handler() {
  static TokenHandler handler;
  return handler;
}

namespace detail {
inline CK_RV Dispatch(uint32_t id, const kcf_detail::Words& words) {
  return Handler() ? Handler()(id, words.v) : CKR_OK;
}
#define KC_FUNCTION(name, params, args) \
  inline CK_RV Fake_##name params { return Dispatch(KCF_##name, kcf_detail::MakeWords args); }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
}  // namespace detail

inline CK_FUNCTION_LIST* TokenTable() {
  static CK_FUNCTION_LIST table = {
      {2, 40},
#define KC_FUNCTION(name, params, args) detail::Fake_##name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
  };
  return &table;
}

// Token modules in banks, for the targets that load and unload a model of the token module: each
// load takes the next bank's table and entry points, so that a call through the table of a load
// that has gone names a bank that is no longer the loaded one (until kBanks loads later). Every
// entry of bank B calls call(B, id, words).
using BankCall = CK_RV (*)(unsigned bank, uint32_t id, const kcf_detail::Words& words);
constexpr unsigned kBanks = 4;

template <BankCall call, unsigned Bank>
struct BankEntries {
#define KC_FUNCTION(name, params, args) \
  static CK_RV name params { return call(Bank, KCF_##name, kcf_detail::MakeWords args); }
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION

  static CK_FUNCTION_LIST* Table() {
    static CK_FUNCTION_LIST table = {
        {2, 40},
#define KC_FUNCTION(name, params, args) &BankEntries::name,
#include "wrapper/pkcs11_functions.inc"
#undef KC_FUNCTION
    };
    return &table;
  }
};

template <BankCall call>
CK_FUNCTION_LIST* BankTable(unsigned bank) {
  switch (bank) {
    case 0: return BankEntries<call, 0>::Table();
    case 1: return BankEntries<call, 1>::Table();
    case 2: return BankEntries<call, 2>::Table();
    default: return BankEntries<call, 3>::Table();
  }
}

template <BankCall call>
void* BankGetFunctionList(unsigned bank) {
  switch (bank) {
    case 0: return reinterpret_cast<void*>(&BankEntries<call, 0>::C_GetFunctionList);
    case 1: return reinterpret_cast<void*>(&BankEntries<call, 1>::C_GetFunctionList);
    case 2: return reinterpret_cast<void*>(&BankEntries<call, 2>::C_GetFunctionList);
    default: return reinterpret_cast<void*>(&BankEntries<call, 3>::C_GetFunctionList);
  }
}
static_assert(kBanks == 4, "one case per bank");

// The wrapper with the in-process token module loaded and initialised, as a known or unknown
// host, with or without a dialog module.
inline void UseToken(bool knownHost, DLG_FUNCTION_LIST* dialog) {
  static bool prepared = false;
  if (!prepared) {
    kc::PrepareProcessState(nullptr);
    prepared = true;
  }
  kc::wrapperState.knownHost = knownHost;
  kc::wrapperState.tokenFunctions = TokenTable();
  kc::wrapperState.tokenInitialized = true;
  kc::wrapperState.dialogFunctions = dialog;
  kc::wrapperState.keepAliveSession = CK_INVALID_HANDLE;
}

}  // namespace kcfuzz
