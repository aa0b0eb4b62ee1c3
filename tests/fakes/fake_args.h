// Widening of a call's arguments into the raw words that the control library records.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fakes/fake_control.h"

namespace kcf_detail {

struct Words {
  uintptr_t v[KCF_MAX_ARGS];
  uint32_t n;
};

template <class T>
inline uintptr_t ToWord(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    static_assert(std::is_integral_v<T>, "arguments are pointers or integers");
    return static_cast<uintptr_t>(value);
  }
}

template <class... T>
inline Words MakeWords(T... values) {
  static_assert(sizeof...(T) <= KCF_MAX_ARGS, "at most eight arguments");
  Words words{{ToWord(values)...}, static_cast<uint32_t>(sizeof...(T))};
  return words;
}

}  // namespace kcf_detail
