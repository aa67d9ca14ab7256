// The instruction-set paths of to_canonical_batch. The basis change is GF(2)-linear, so a
// value's image is the sum of one contribution per nibble; the vector path looks the
// contributions up in registers with byte shuffles (timing independent of the index), the
// portable path sums bit planes, so every path runs in constant time and gives the same images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa_dispatch.h"
#include "field/b128.h"

namespace zintra {

struct CanonicalBatchOps {
  void (*convert)(const B128* in, B128* out, size_t n);  // out[i] = to_canonical(in[i])
};

// Paths Portable and Avx2.
extern IsaDispatch<CanonicalBatchOps> canonical_batch_dispatch;

namespace basis_batch_detail {

// Entry [p][k][v]: byte k of the canonical image of nibble value v at nibble position p (bits
// 4p .. 4p + 3 of the internal value). Built from the basis map on first use.
struct CanonicalNibbleTables {
  alignas(16) uint8_t at[32][16][16];
};
const CanonicalNibbleTables& canonical_nibble_tables();

void convert_portable(const B128* in, B128* out, size_t n);
#if defined(__x86_64__)
void convert_avx2(const B128* in, B128* out, size_t n);
#endif

}  // namespace basis_batch_detail
}  // namespace zintra
