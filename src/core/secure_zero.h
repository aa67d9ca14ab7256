// Zeroing of secret bytes (witness values, seeds, pads) that the compiler may not drop as a
// dead store before the memory is released.
#pragma once

#include <cstddef>

namespace zintra {

void secure_zero(void* data, size_t len);

}  // namespace zintra
