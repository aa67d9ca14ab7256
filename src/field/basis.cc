#include "field/basis.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/basis_batch.h"

namespace zintra {
namespace {

typedef uint64_t U64x2 __attribute__((vector_size(16)));
typedef uint64_t U64x4 __attribute__((vector_size(32)));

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
// through its four 64 x 64 quadrants, side by side in the lanes of one vector per row index
// (lanes: rows 0..63 lo, rows 0..63 hi, rows 64..127 lo, rows 64..127 hi), so every step of
// the 64 x 64 transpose moves the four at once.
void transpose128(B128* rows) {
  U64x4 w[64];
  for (unsigned r = 0; r < 64; ++r)
    w[r] = U64x4{rows[r].lo, rows[r].hi, rows[64 + r].lo, rows[64 + r].hi};
  uint64_t m = 0x00000000ffffffffull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    const U64x4 mask = {m, m, m, m};
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const U64x4 t = ((w[k] >> j) ^ w[k | j]) & mask;
      w[k] ^= t << j;
      w[k | j] ^= t;
    }
  }
  for (unsigned r = 0; r < 64; ++r) {
    rows[r] = B128(w[r][0], w[r][2]);
    rows[64 + r] = B128(w[r][1], w[r][3]);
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

// Entry of table g (16 entries each) that column i of the basis map selects: 16g plus the
// nibble whose bit k is bit i of INTERNAL_TO_CANONICAL[4g + k].
struct ColumnNibbles {
  uint16_t of[128][32];
};

const ColumnNibbles& column_nibbles() {
  static const ColumnNibbles table = [] {
    ColumnNibbles t{};
    for (unsigned j = 0; j < 128; ++j) {
      const B128 row = INTERNAL_TO_CANONICAL[j];
      for (unsigned i = 0; i < 128; ++i) {
        const uint64_t bit = ((i < 64 ? row.lo : row.hi) >> (i & 63)) & 1;
        t.of[i][j / 4] = static_cast<uint16_t>(t.of[i][j / 4] | (bit << (j % 4)));
      }
    }
    for (auto& column : t.of)
      for (unsigned g = 0; g < 32; ++g) column[g] = static_cast<uint16_t>(column[g] + 16 * g);
    return t;
  }();
  return table;
}

}  // namespace

namespace basis_batch_detail {

void convert_portable(const B128* in, B128* out, size_t count) {
  const ColumnNibbles& columns = column_nibbles();
  Wiped<std::array<B128, 128 + 32 * 16>> scratch;  // planes, the sums of each four planes
  B128* const planes = scratch->data();
  B128* const sums = planes + 128;
  for (size_t b = 0; b < count; b += 128) {
    const size_t n = std::min<size_t>(128, count - b);
    for (size_t i = 0; i < 128; ++i) planes[i] = i < n ? in[b + i] : B128::zero();
    transpose128(planes);  // planes[j]: bit j of every value
    // Canonical plane i is the sum of the internal planes j whose basis row has bit i set.
    // Four planes at a time: every sum of them is tabled (32 tables of 16, small enough to
    // stay in the first-level cache), and each canonical plane adds the entry its column's
    // nibble names in each table. The indices are the public map's, not the values'.
    for (unsigned g = 0; g < 32; ++g) {
      B128* const t = sums + 16 * g;
      t[0] = B128::zero();
      for (unsigned k = 0; k < 4; ++k) {
        const B128 plane = planes[4 * g + k];
        const unsigned half = 1u << k;
        for (unsigned v = 0; v < half; ++v) t[half + v] = t[v] + plane;
      }
    }
    for (unsigned i = 0; i < 128; ++i) {
      // One vector load and addition per table, the index arithmetic scalar; four sums
      // side by side, so no addition waits for the one before.
      U64x2 acc[4] = {};
      const uint16_t* const column = columns.of[i];
      for (unsigned g = 0; g < 32; g += 4) {
        for (unsigned a = 0; a < 4; ++a) {
          U64x2 v;
          std::memcpy(&v, sums + column[g + a], sizeof v);
          acc[a] ^= v;
        }
      }
      const U64x2 total = (acc[0] ^ acc[1]) ^ (acc[2] ^ acc[3]);
      planes[i] = B128(total[0], total[1]);  // every plane is tabled: their slots are free
    }
    transpose128(planes);
    for (size_t i = 0; i < n; ++i) out[b + i] = planes[i];
  }
}

const CanonicalNibbleTables& canonical_nibble_tables() {
  static const CanonicalNibbleTables tables = [] {
    CanonicalNibbleTables t{};
    for (unsigned p = 0; p < 32; ++p) {
      for (unsigned v = 0; v < 16; ++v) {
        B128 image = B128::zero();
        for (unsigned j = 0; j < 4; ++j)
          if ((v >> j) & 1) image += INTERNAL_TO_CANONICAL[4 * p + j];
        for (unsigned k = 0; k < 16; ++k)
          t.at[p][k][v] = static_cast<uint8_t>((k < 8 ? image.lo : image.hi) >> (8 * (k % 8)));
      }
    }
    return t;
  }();
  return tables;
}

namespace {

constexpr CanonicalBatchOps PORTABLE{convert_portable};
#if defined(__x86_64__)
constexpr CanonicalBatchOps AVX2{convert_avx2};
#endif

constexpr IsaTable<CanonicalBatchOps> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.avx2; }, &AVX2},
#endif
};

constinit const CanonicalBatchOps BOOTSTRAP{
    first_use<canonical_batch_dispatch, &CanonicalBatchOps::convert>};

}  // namespace
}  // namespace basis_batch_detail

constinit IsaDispatch<CanonicalBatchOps> canonical_batch_dispatch{
    "canonical_batch", basis_batch_detail::TABLES, &basis_batch_detail::BOOTSTRAP};

void to_canonical_batch(std::span<const B128> in, std::span<B128> out) {
  check(out.size() >= in.size(), "to_canonical_batch: output shorter than the input");
  canonical_batch_dispatch.ops().convert(in.data(), out.data(), in.size());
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
  // Batches of a few thousand values on the pool: a wide table's claimed values (some 18,000)
  // took milliseconds one at a time.
  constexpr size_t CHUNK = 4096;
  std::vector<B128> out(internal.size());
  parallel_for(0, internal.size(), CHUNK, [&](size_t lo, size_t hi) {
    to_canonical_batch(internal.subspan(lo, hi - lo), std::span<B128>(out).subspan(lo, hi - lo));
  });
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
