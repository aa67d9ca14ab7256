/*
 * Carries out the field arithmetic one bit at a time and derives the basis tables from it. build()
 * multiplies out powers of GENERATORS to get the canonical-to-internal rows, inverts that matrix,
 * then repeats the step for each sub-tower from powers of its root. tables() keeps the one result,
 * and the canonical functions convert through it, multiply or invert in the internal basis and
 * convert back. build() may therefore use only mul_ref, pow_ref and the matrix forms: a call to a
 * canonical function there would re-enter the initialisation of tables().
 */
#include "support/field_reference.h"

#include <stdexcept>

namespace zintra::ref {
namespace {

bool bit(B128 v, int i) { return i < 64 ? (v.lo >> i) & 1 : (v.hi >> (i - 64)) & 1; }
void flip(B128& v, int i) {
  if (i < 64)
    v.lo ^= uint64_t{1} << i;
  else
    v.hi ^= uint64_t{1} << (i - 64);
}

// Inverts an n x n matrix over GF(2), n <= 128, rows as B128 (low n bits used).
template <size_t N>
std::array<B128, N> invert(const std::array<B128, N>& m, int n) {
  // Gauss-Jordan: e starts as the identity and gets every row operation that a gets, so once a is
  // the identity, e is the inverse. Rows from n up stay zero in e.
  std::array<B128, N> a = m, e{};
  for (int i = 0; i < n; ++i) flip(e[i], i);
  for (int col = 0; col < n; ++col) {
    int piv = col;
    while (piv < n && !bit(a[piv], col)) ++piv;
    if (piv == n) throw std::runtime_error("singular basis matrix");
    std::swap(a[piv], a[col]);
    std::swap(e[piv], e[col]);
    // Clears the column above the pivot as well as below it, so no back substitution is needed.
    for (int r = 0; r < n; ++r) {
      if (r != col && bit(a[r], col)) {
        a[r] += a[col];
        e[r] += e[col];
      }
    }
  }
  return e;
}

Tables build() {
  Tables t{};
  for (int i = 0; i < 128; ++i) {
    B128 v = B128::one();
    // The low three bits of i are a power of g and each higher bit picks one more generator: i =
    // 13 is 5 + 8, so its row is g^5 * y16.
    if (i % 8) v = pow_ref(GENERATORS[0], B128(i % 8, 0));
    for (int k = 0; k < 4; ++k)
      if ((i >> (3 + k)) & 1) v = mul_ref(v, GENERATORS[1 + k]);
    t.canonical_to_internal[i] = v;
  }
  t.internal_to_canonical = invert(t.canonical_to_internal, 128);
  for (int s = 0; s < 4; ++s) {
    const int w = 8 << s;
    // The root is stored in canonical form, while the powers below are taken with the internal
    // product.
    const B128 beta = apply_rows_ref(t.canonical_to_internal, B128(SUBFIELD_ROOTS_CANONICAL[s], 0));
    std::array<B128, 64> rows{};
    B128 p = B128::one();
    for (int i = 0; i < w; ++i) {
      t.embed[s][i] = p;
      const B128 c = apply_rows_ref(t.internal_to_canonical, p);
      // Width 64 is split off because shifting a 64-bit value by 64 is undefined.
      const uint64_t low = w == 64 ? c.lo : c.lo & ((uint64_t{1} << w) - 1);
      if (c.hi != 0 || low != c.lo) throw std::runtime_error("root outside its sub-tower");
      t.internal_to_canonical_w[s][i] = low;
      rows[i] = B128(low, 0);
      p = mul_ref(p, beta);
    }
    const std::array<B128, 64> inv_rows = invert(rows, w);
    for (int i = 0; i < w; ++i) t.canonical_to_internal_w[s][i] = inv_rows[i].lo;
    // Transposes the rows: bit j of mask k is bit k of row j, so the parity of v & mask k is bit k
    // of the converted v.
    for (int k = 0; k < w; ++k)
      for (int j = 0; j < w; ++j)
        t.bit_masks[s][k] |= ((t.internal_to_canonical_w[s][j] >> k) & 1) << j;
  }
  return t;
}

}  // namespace

const B128 GENERATORS[5] = {
    {0xed09ef16e07b94c6, 0xb61257cfad572414},  // g
    {0x2439d98237728906, 0x1037b7b8bf8d11f6},  // y16
    {0xc4196a58135c73b3, 0x59dd36a768d8b329},  // y32
    {0x3eb915d4cc6c752e, 0x24bb382dfc84d33f},  // y64
    {0x3da89ebb3d323232, 0x18eb63fbf402271f},  // y128
};
const uint64_t SUBFIELD_ROOTS_CANONICAL[4] = {0x1b, 0x112a, 0xf03f2e3b, 0x0564ec7ea53efdeb};

B128 clmul64_ref(uint64_t a, uint64_t b) {
  B128 r;
  for (int i = 0; i < 64; ++i) {
    if ((b >> i) & 1) {
      r.lo ^= a << i;
      // Skipped for i = 0, where nothing spills into the high word and the shift by 64 would be
      // undefined.
      if (i) r.hi ^= a >> (64 - i);
    }
  }
  return r;
}

B128 mul_ref(B128 a, B128 b) {
  // Full 255-bit product as 256 bits, then clear the top bits one at a time.
  bool prod[256] = {};
  for (int i = 0; i < 128; ++i)
    if (bit(a, i))
      for (int j = 0; j < 128; ++j) prod[i + j] ^= bit(b, j);
  // Goes from the top down because folding can set bits that are still too high: bit 254 folds to
  // 133, 128, 127 and 126, and the first two are folded again later.
  for (int k = 255; k >= 128; --k) {
    if (!prod[k]) continue;
    prod[k] = false;
    for (int t : {7, 2, 1, 0}) prod[k - 128 + t] ^= true;
  }
  B128 r;
  for (int i = 0; i < 128; ++i)
    if (prod[i]) flip(r, i);
  return r;
}

B128 pow_ref(B128 a, B128 e) {
  B128 r = B128::one();
  // Square and multiply from the top bit; an exponent of zero leaves r at one.
  for (int i = 127; i >= 0; --i) {
    r = mul_ref(r, r);
    if (bit(e, i)) r = mul_ref(r, a);
  }
  return r;
}

B128 inv_ref(B128 a) { return pow_ref(a, B128(~uint64_t{1}, ~uint64_t{0})); }

uint64_t mul_poly_ref(uint64_t a, uint64_t b, int w, uint64_t poly_low) {
  bool prod[128] = {};
  for (int i = 0; i < w; ++i)
    if ((a >> i) & 1)
      for (int j = 0; j < w; ++j) prod[i + j] ^= (b >> j) & 1;
  // Bit k stands for x^k = x^(k-w) * poly_low. For w = 8 and poly_low 0x1B, 0x80 * 0x02 sets only
  // bit 8, which folds to 0x1B.
  for (int k = 2 * w - 2; k >= w; --k) {
    if (!prod[k]) continue;
    prod[k] = false;
    for (int t = 0; t < w; ++t)
      if ((poly_low >> t) & 1) prod[k - w + t] ^= true;
  }
  uint64_t r = 0;
  for (int i = 0; i < w; ++i) r |= uint64_t{prod[i]} << i;
  return r;
}

uint8_t mul_b8_ref(uint8_t a, uint8_t b) { return mul_poly_ref(a, b, 8, 0x1B); }
uint16_t mul_b16_ref(uint16_t a, uint16_t b) { return mul_poly_ref(a, b, 16, 0x2B); }
uint32_t mul_b32_ref(uint32_t a, uint32_t b) { return mul_poly_ref(a, b, 32, 0x8D); }
uint64_t mul_b64_ref(uint64_t a, uint64_t b) { return mul_poly_ref(a, b, 64, 0x1B); }

B128 apply_rows_ref(const std::array<B128, 128>& rows, B128 v) {
  B128 r;
  for (int i = 0; i < 128; ++i)
    if (bit(v, i)) r += rows[i];
  return r;
}

uint64_t apply_rows_ref(const uint64_t* rows, int w, uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < w; ++i)
    if ((v >> i) & 1) r ^= rows[i];
  return r;
}

const Tables& tables() {
  static const Tables t = build();
  return t;
}

B128 to_internal_ref(B128 c) { return apply_rows_ref(tables().canonical_to_internal, c); }
B128 to_canonical_ref(B128 x) { return apply_rows_ref(tables().internal_to_canonical, x); }
B128 mul_canonical_ref(B128 a, B128 b) {
  return to_canonical_ref(mul_ref(to_internal_ref(a), to_internal_ref(b)));
}
B128 inv_canonical_ref(B128 a) { return to_canonical_ref(inv_ref(to_internal_ref(a))); }

}  // namespace zintra::ref

#include <gtest/gtest.h>

#include <cstdio>

#include "support/isa_paths.h"

namespace zintra {

void PrintTo(const B128& v, std::ostream* os) {
  // The text takes 34 characters and the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "0x%016llx%016llx", static_cast<unsigned long long>(v.hi),
                static_cast<unsigned long long>(v.lo));
  *os << buf;
}

void PrintTo(const B128x4& v, std::ostream* os) {
  *os << "[";
  for (int j = 0; j < 4; ++j) {
    if (j) *os << ", ";
    PrintTo(v.lane[j], os);
  }
  *os << "]";
}

}  // namespace zintra

namespace zintra::ref {

void for_each_clmul_path(const std::function<void(IsaPath)>& body) {
  test_support::for_each_isa_path(clmul_dispatch, body);
}

}  // namespace zintra::ref
