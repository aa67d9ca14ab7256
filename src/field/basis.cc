#include "field/basis.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/abort.h"
#include "core/wiping.h"

namespace zintra {
namespace {

typedef uint64_t U64x2 __attribute__((vector_size(16)));

// Parity of v by folding, without a table or a data-dependent branch.
uint8_t parity(uint64_t v) {
  v ^= v >> 32;
  v ^= v >> 16;
  v ^= v >> 8;
  v ^= v >> 4;
  v ^= v >> 2;
  v ^= v >> 1;
  return static_cast<uint8_t>(v & 1);
}

template <class T, size_t W>
uint8_t masked_parity(const T (&masks)[W], T v, unsigned k) {
  check(k < W, "canonical_bit: index outside the type's width");
  return parity(static_cast<uint64_t>(v & masks[k]));
}

// 16-byte vectors of L lanes of T: lane j handles rows i + j, so each step reads L rows
// and the selecting bits advance by L. The compiler maps the vector type onto the target's
// SIMD registers (SSE2, NEON).
template <class T>
T apply_lanes(const T* rows, T v) {
  constexpr unsigned W = sizeof(T) * 8, L = 16 / sizeof(T);
  typedef T Vec __attribute__((vector_size(16)));
  Vec sel, acc = {};
  for (unsigned j = 0; j < L; ++j) sel[j] = static_cast<T>(v >> j);
  for (unsigned i = 0; i < W; i += L) {
    Vec r;
    std::memcpy(&r, rows + i, sizeof r);
    acc ^= r & -(sel & 1);
    sel >>= L;
  }
  T out = 0;
  for (unsigned j = 0; j < L; ++j) out ^= acc[j];
  return out;
}

// Transposes a 128 x 128 bit matrix (row r: lo bits 0..63, hi bits 64..127) in place
// through its four 64 x 64 quadrants.
void transpose128(B128* rows) {
  uint64_t q[4][64];  // rows 0..63 lo, rows 0..63 hi, rows 64..127 lo, rows 64..127 hi
  for (unsigned r = 0; r < 64; ++r) {
    q[0][r] = rows[r].lo;
    q[1][r] = rows[r].hi;
    q[2][r] = rows[64 + r].lo;
    q[3][r] = rows[64 + r].hi;
  }
  for (auto& quadrant : q) transpose64(quadrant);
  for (unsigned r = 0; r < 64; ++r) {
    rows[r] = B128(q[0][r], q[2][r]);
    rows[64 + r] = B128(q[1][r], q[3][r]);
  }
}

}  // namespace

void transpose64(uint64_t w[64]) {
  uint64_t m = 0x00000000ffffffffull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const uint64_t t = ((w[k] >> j) ^ w[k | j]) & m;
      w[k] ^= t << j;
      w[k | j] ^= t;
    }
  }
}

namespace {

// Byte g of column i of the basis map: bit k is bit i of INTERNAL_TO_CANONICAL[8g + k].
struct ColumnBytes {
  uint8_t of[128][16];
};

const ColumnBytes& column_bytes() {
  static const ColumnBytes table = [] {
    ColumnBytes t{};
    for (unsigned j = 0; j < 128; ++j) {
      const B128 row = INTERNAL_TO_CANONICAL[j];
      for (unsigned i = 0; i < 128; ++i) {
        const uint64_t bit = ((i < 64 ? row.lo : row.hi) >> (i & 63)) & 1;
        t.of[i][j / 8] = static_cast<uint8_t>(t.of[i][j / 8] | (bit << (j % 8)));
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

void to_canonical_batch(std::span<const B128> in, std::span<B128> out) {
  check(out.size() >= in.size(), "to_canonical_batch: output shorter than the input");
  const ColumnBytes& columns = column_bytes();
  Wiped<std::array<B128, 128 + 128 + 256>> scratch;  // planes, mapped planes, combinations
  B128* const planes = scratch->data();
  B128* const mapped = planes + 128;
  B128* const combos = mapped + 128;
  for (size_t b = 0; b < in.size(); b += 128) {
    const size_t n = std::min<size_t>(128, in.size() - b);
    for (size_t i = 0; i < 128; ++i) planes[i] = i < n ? in[b + i] : B128::zero();
    transpose128(planes);  // planes[j]: bit j of every value
    // Canonical plane i is the sum of the internal planes j whose basis row has bit i set.
    // Eight planes at a time: every sum of them is tabled, and each canonical plane takes
    // the entry its column's byte names. The indices are the public map's, not the values'.
    for (size_t i = 0; i < 128; ++i) mapped[i] = B128::zero();
    for (unsigned g = 0; g < 16; ++g) {
      combos[0] = B128::zero();
      for (unsigned k = 0; k < 8; ++k) {
        const B128 plane = planes[8 * g + k];
        const unsigned half = 1u << k;
        for (unsigned v = 0; v < half; ++v) combos[half + v] = combos[v] + plane;
      }
      for (unsigned i = 0; i < 128; ++i) mapped[i] += combos[columns.of[i][g]];
    }
    transpose128(mapped);
    for (size_t i = 0; i < n; ++i) out[b + i] = mapped[i];
  }
}

uint8_t apply_basis_rows(const uint8_t* rows, uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r ^= rows[i] & static_cast<uint8_t>(0 - ((v >> i) & 1));
  return r;
}
uint16_t apply_basis_rows(const uint16_t* rows, uint16_t v) { return apply_lanes(rows, v); }
uint32_t apply_basis_rows(const uint32_t* rows, uint32_t v) { return apply_lanes(rows, v); }
uint64_t apply_basis_rows(const uint64_t* rows, uint64_t v) { return apply_lanes(rows, v); }

// One row (lo, hi) per vector step, both lanes masked by the same bit.
B128 combine_rows(const B128* rows, unsigned n, uint64_t bits) {
  U64x2 sel = {bits, bits}, acc = {};
  for (unsigned i = 0; i < n; ++i) {
    U64x2 r;
    std::memcpy(&r, rows + i, sizeof r);
    acc ^= r & -(sel & 1);
    sel >>= 1;
  }
  return {acc[0], acc[1]};
}

B128 apply_basis_rows(const B128* rows, B128 v) {
  return combine_rows(rows, 64, v.lo) + combine_rows(rows + 64, 64, v.hi);
}

std::vector<B128> to_canonical_vec(std::span<const B128> internal) {
  std::vector<B128> out(internal.size());
  for (size_t i = 0; i < internal.size(); ++i) out[i] = to_canonical(internal[i]);
  return out;
}

std::vector<B128x4> to_internal_plus_one_x4(std::span<const B128> canonical) {
  std::vector<B128x4> out(canonical.size());
  for (size_t i = 0; i < canonical.size(); ++i)
    out[i] = B128x4::broadcast(to_internal(canonical[i] + B128::one()));
  return out;
}

uint8_t canonical_bit(uint8_t v, unsigned k) { return masked_parity(CANONICAL_BIT_MASKS.b8, v, k); }
uint8_t canonical_bit(uint16_t v, unsigned k) {
  return masked_parity(CANONICAL_BIT_MASKS.b16, v, k);
}
uint8_t canonical_bit(uint32_t v, unsigned k) {
  return masked_parity(CANONICAL_BIT_MASKS.b32, v, k);
}
uint8_t canonical_bit(uint64_t v, unsigned k) {
  return masked_parity(CANONICAL_BIT_MASKS.b64, v, k);
}

}  // namespace zintra
