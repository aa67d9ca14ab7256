#include "core/secure_zero.h"

#include <cstring>

namespace zintra {

void secure_zero(void* data, size_t len) {
  if (len == 0) return;
  std::memset(data, 0, len);
  // The empty asm claims to read the memory, so the stores above stay even when the buffer is
  // freed right after.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace zintra
