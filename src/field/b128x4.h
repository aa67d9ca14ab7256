// B128x4: a four-lane row of B128 values, 64 bytes aligned to 32, lane j at bytes
// 16j .. 16j + 15 in the (lo, hi) form. Packed coefficient tables use it as their working
// form, and the lane-wise products below are the prover's innermost loops.
#pragma once

#include <cstddef>

#include "field/b128.h"
#include "field/clmul.h"

namespace zintra {

struct alignas(32) B128x4 {
  B128 lane[4];

  static constexpr B128x4 broadcast(B128 v) { return {{v, v, v, v}}; }
  constexpr bool operator==(const B128x4&) const = default;
  constexpr B128x4 operator+(const B128x4& o) const {
    return {{lane[0] + o.lane[0], lane[1] + o.lane[1], lane[2] + o.lane[2], lane[3] + o.lane[3]}};
  }
  constexpr B128x4& operator+=(const B128x4& o) { return *this = *this + o; }
};
static_assert(sizeof(B128x4) == 64 && alignof(B128x4) == 32);

// Lane-wise internal products.
inline B128x4 mul4(const B128x4& a, const B128x4& b) {
  B128x4 r;
  clmul_ops().mul4(&r, &a, &b);
  return r;
}

// acc += a * b, lane-wise.
inline void mul_add4(B128x4& acc, const B128x4& a, const B128x4& b) {
  clmul_ops().mul_add4_n(&acc, &a, &b, 1);
}

// out[i] = a[i] * b[i] for i < n (out may alias a or b).
inline void mul4_n(B128x4* out, const B128x4* a, const B128x4* b, size_t n) {
  clmul_ops().mul4_n(out, a, b, n);
}

// acc[i] += a[i] * b[i] for i < n (acc may alias a or b).
inline void mul_add4_n(B128x4* acc, const B128x4* a, const B128x4* b, size_t n) {
  clmul_ops().mul_add4_n(acc, a, b, n);
}

// Lane-wise sum over i < n of a[i] * b[i]; products are summed before one reduction.
inline B128x4 dot4_n(const B128x4* a, const B128x4* b, size_t n) {
  B128x4 r;
  clmul_ops().dot4_n(&r, a, b, n);
  return r;
}

}  // namespace zintra
