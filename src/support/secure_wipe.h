// A wipe of secret bytes that the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

namespace kc {

inline void SecureWipe(void* bytes, size_t size, unsigned char value = 0) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) p[i] = value;
}

}  // namespace kc
