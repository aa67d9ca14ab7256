// The NTT circuit's bit-level constraints written once over any value type with a sum (+), a
// product (term_product, found by argument lookup) and a unit (term_one): four-lane field rows
// in the block path, bit-sliced polynomials in the direct rounds. Every form is the circuit's
// polynomial up to the ring laws, so all paths agree at every point.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "chiplets/ntt/ntt_kernel.h"
#include "core/abort.h"
#include "field/b128.h"
#include "field/b128x4.h"

namespace zintra {

template <class P>
P term_one();

inline B128 term_product(B128 a, B128 b) { return a * b; }
inline B128x4 term_product(const B128x4& a, const B128x4& b) { return mul4(a, b); }
template <>
inline B128x4 term_one<B128x4>() {
  return B128x4::broadcast(B128::one());
}

inline constexpr std::string_view TERMS_INDEX_ABORT = "ntt kernel: index out of range";

template <class E>
const E& at(std::span<const E> s, uint64_t i) {
  check(i < s.size(), TERMS_INDEX_ABORT);
  return s[i];
}

// The constraint values of the bit-level groups, in constraint order, handed to emit(index,
// value). A missing operand is left out of its sum and its products.
template <class P, class Emit>
class ButterflyTerms {
 public:
  ButterflyTerms(const NttKernelRecord& k, Emit& emit) : k_(k), emit_(emit) {}

  static P boolean(const P& v) { return term_product(v, v) + v; }

  void put(const P& v) { emit_(index_++, v); }

  // car[0]; per position: boolean(res), boolean(car'), res + prev + add + car and
  // car' + maj(prev, add, car). prev(u, out) and add(u, out) fill out and answer true, or answer
  // false for a missing operand.
  template <class Prev, class Add>
  void addition_step(Prev&& prev, Add&& add, std::span<const P> res, std::span<const P> car) {
    check(car.size() >= res.size() + 1, TERMS_INDEX_ABORT);
    put(car[0]);
    P a, b;
    for (uint64_t u = 0; u < res.size(); ++u) {
      const bool has_a = prev(u, a);
      const bool has_b = add(u, b);
      const P& k = car[u];
      put(boolean(res[u]));
      put(boolean(car[u + 1]));
      P s = res[u] + k;
      P m = car[u + 1];
      // maj(a, b, k) = (a + b) k + a b: two products where the operands are all present.
      if (has_a && has_b) {
        s = s + a + b;
        m = m + term_product(a + b, k) + term_product(a, b);
      } else if (has_a) {
        s = s + a;
        m = m + term_product(a, k);
      } else if (has_b) {
        s = s + b;
        m = m + term_product(b, k);
      }
      put(s);
      put(m);
    }
  }

  // r = (q - 1) - v with borrows f.
  void range_check(std::span<const P> v, std::span<const P> r, std::span<const P> f) {
    const uint64_t c = v.size();
    check(r.size() >= c && f.size() >= c + 1, TERMS_INDEX_ABORT);
    const uint32_t top = k_.q - 1;
    put(f[0]);
    for (uint64_t i = 0; i < c; ++i) {
      const bool set = i < 32 && ((top >> i) & 1) != 0;
      put(boolean(r[i]));
      put(boolean(f[i + 1]));
      P d = r[i] + v[i] + f[i];
      if (set) d = d + term_one<P>();
      put(d);
      P b = f[i + 1] + term_product(v[i], f[i]);
      if (!set) b = b + v[i] + f[i];
      put(b);
    }
    put(f[c]);
  }

  // x + y = z + wrap q with z < q.
  void mod_add(std::span<const P> x, std::span<const P> y, std::span<const P> z,
               const AddModLists<P>& s) {
    const uint64_t c = x.size();
    check(y.size() >= c && z.size() >= c && s.sum_bits.size() >= c && s.check_bits.size() >= c &&
              s.sum_carries.size() > c && s.check_carries.size() > c,
          TERMS_INDEX_ABORT);
    put(boolean(*s.wrap));
    addition_step(
        [&](uint64_t u, P& o) {
          o = x[u];
          return true;
        },
        [&](uint64_t u, P& o) {
          o = y[u];
          return true;
        },
        s.sum_bits.first(c), s.sum_carries);
    addition_step(
        [&](uint64_t u, P& o) {
          o = z[u];
          return true;
        },
        [&](uint64_t u, P& o) {
          if (u >= 32 || ((k_.q >> u) & 1) == 0) return false;
          o = *s.wrap;
          return true;
        },
        s.check_bits.first(c), s.check_carries);
    for (uint64_t i = 0; i < c; ++i) put(s.sum_bits[i] + s.check_bits[i]);
    put(s.sum_carries[c] + s.check_carries[c]);
    range_check(z, s.range_bits, s.range_borrows);
  }

  // Every bit-level group; the multiplexer pairs whole when mode is given, else their ungated
  // halves only (the caller adds the gated ones). The pass-through group is the caller's.
  void run(const BindingLists<P>& v, const P* mode) {
    const NttGroupEnds& o = k_.group_ends;
    index_ = 0;
    mod_add(v.lhs, v.addend, v.sum, v.sum_mod);
    ends_at(o[0]);
    mod_add(v.diff, v.addend, v.lhs, v.diff_mod);
    ends_at(o[1]);
    range_check(v.diff, v.diff_check_result, v.diff_check_borrows);
    ends_at(o[2]);
    schoolbook(v);
    ends_at(o[3]);
    reduction(v);
    ends_at(o[4]);
    const uint64_t c = v.rhs.size();
    check(v.addend.size() >= c && v.remainder.size() >= c && v.mul_in.size() >= c &&
              v.diff.size() >= c,
          TERMS_INDEX_ABORT);
    for (uint64_t l = 0; l < c; ++l) {
      P first = v.addend[l] + v.remainder[l];
      P second = v.mul_in[l] + v.rhs[l];
      if (mode) {
        first = first + term_product(*mode, v.rhs[l] + v.remainder[l]);
        second = second + term_product(*mode, v.rhs[l] + v.diff[l]);
      }
      put(first);
      put(second);
    }
    ends_at(o[5]);
    index_ = o[6];
    for (const P& z : v.spare) put(z);
    ends_at(o[7]);
  }

 private:
  void ends_at(uint64_t end) { check(index_ == end, "ntt kernel: constraint group size"); }

  void schoolbook(const BindingLists<P>& v) {
    const uint64_t z = v.pp0.size();
    check(!v.mul_in.empty(), TERMS_INDEX_ABORT);
    for (uint64_t i = 0; i < z; ++i) {
      put(boolean(v.pp0[i]));
      put(v.pp0[i] + term_product(at(v.factor, i), v.mul_in[0]));
    }
    const uint64_t c = v.mul_in.size();
    check(v.mul_carries.size() + 1 >= c && (c < 3 || v.mul_sums.size() + 2 >= c),
          TERMS_INDEX_ABORT);
    for (uint64_t k = 1; k < c; ++k) {
      const std::span<const P> prev = k == 1 ? v.pp0 : v.mul_sums[k - 2];
      const std::span<const P> res = k + 1 < c ? v.mul_sums[k - 1] : v.product;
      addition_step(
          [&](uint64_t u, P& out) {
            if (u >= prev.size()) return false;
            out = prev[u];
            return true;
          },
          [&](uint64_t u, P& out) {
            if (u < k || u - k >= v.factor.size()) return false;
            out = term_product(v.factor[u - k], v.mul_in[k]);
            return true;
          },
          res, v.mul_carries[k - 1]);
    }
  }

  void reduction(const BindingLists<P>& v) {
    const std::vector<uint64_t>& s = k_.q_bit_positions;
    const uint64_t p = s.size();
    const std::span<const P> x = v.quotient;
    auto shifted = [&](uint64_t shift) {
      return [&, shift](uint64_t u, P& out) {
        if (u < shift || u - shift >= x.size()) return false;
        out = x[u - shift];
        return true;
      };
    };
    check(p >= 2 && v.qmul_carries.size() + 1 >= p && v.qmul_sums.size() + 2 >= p,
          TERMS_INDEX_ABORT);
    for (uint64_t k = 1; k < p; ++k) {
      const std::span<const P> res = k + 1 < p ? v.qmul_sums[k - 1] : v.qmul_bits;
      if (k == 1) {
        addition_step(shifted(s[0]), shifted(s[1]), res, v.qmul_carries[0]);
      } else {
        const std::span<const P> prev = v.qmul_sums[k - 2];
        addition_step(
            [&](uint64_t u, P& out) {
              if (u >= prev.size()) return false;
              out = prev[u];
              return true;
            },
            shifted(s[k]), res, v.qmul_carries[k - 1]);
      }
    }
    addition_step(
        [&](uint64_t u, P& out) {
          out = at(v.qmul_bits, u);
          return true;
        },
        [&](uint64_t u, P& out) {
          if (u >= v.remainder.size()) return false;
          out = v.remainder[u];
          return true;
        },
        v.product, v.reduce_carries);
    put(at(v.reduce_carries, v.product.size()));
    range_check(v.remainder, v.rem_check_result, v.rem_check_borrows);
  }

  const NttKernelRecord& k_;
  Emit& emit_;
  uint64_t index_ = 0;
};

// The wiring constraints between the six packed registers (A, B, L, S, D, R: lhs, rhs, factor,
// sum, diff, remainder) and the pass-through values ctl (one per column-map entry):
// put(i, f_i) for i < 7 + m.
template <class V, class Put>
void ntt_wiring_constraints(std::span<const V> ctl, const V& A, const V& B, const V& L, const V& S,
                            const V& D, const V& R, uint64_t m, Put&& put) {
  check(ctl.size() >= (m == 0 ? 11 : 12 + 4 * m), TERMS_INDEX_ABORT);
  V acc_read{};
  for (uint64_t r = 0; r < m; ++r)
    acc_read = acc_read + term_product(ctl[12 + r], ctl[12 + 3 * m + r]);
  const V in_mac = term_product(ctl[0], ctl[7]);
  put(0, B + ctl[1]);
  put(1, L + ctl[4] + in_mac);
  put(2, A + ctl[0] + in_mac + acc_read);
  put(3, term_product(ctl[0], ctl[9]));
  put(4, S + ctl[2] + term_product(ctl[8], S + D));
  put(5, D + ctl[3] + term_product(ctl[6], D + R));
  put(6, term_product(ctl[10], ctl[1] + ctl[5]));
  for (uint64_t r = 0; r < m; ++r) {
    const V& reg = ctl[12 + r];
    put(7 + r, term_product(ctl[11], reg + ctl[12 + m + r] +
                                         term_product(ctl[12 + 2 * m + r], reg + ctl[2])));
  }
}

}  // namespace zintra
