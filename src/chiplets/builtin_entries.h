// The built-in chiplet variants of the kernel registry, in registration order: Keccak-f[1600];
// integer arithmetic of 32 and 64 bits; modular exponentiation; the NTT parameter sets
// (q 3329 with k 0, q 8380417 with k 4, 6 and 8); SHA-256 with 1, 2, 4, 8 and 16 rounds per
// row. Each variant joins the list with its chiplet.
#pragma once

#include <vector>

#include "chiplets/registry.h"

namespace zintra {

// Makes the entries without calling any factory or builder. Each carries its definition's form,
// shared by every list made in the process and built the first time a table is compared with it.
std::vector<BuiltinKernelEntry> builtin_kernel_entries();

}  // namespace zintra
