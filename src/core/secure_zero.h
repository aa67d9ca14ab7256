// Zeroing of secret bytes that the compiler may not drop as a dead store before the memory is
// released. The primitive under the wiping types: hold secrets in those (core/wiping.h), which
// also show every wipe to tests.
#pragma once

#include <cstddef>

namespace zintra {

void secure_zero(void* data, size_t len);

}  // namespace zintra
