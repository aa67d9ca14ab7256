// Butterfly loops of the additive FFTs, written once over a vector policy. The
// instruction-set files supply register wrappers (R below: 128-bit lanes of two 64-bit
// words, one or more lanes per register) and instantiate the loops; this header holds no
// intrinsic.
//
// A register wrapper R provides, per 128-bit lane with words q0 (low) and q1 (high):
//   V load(const void*), store(void*, V), load_word<T>(const T*), store_word<T>(T*, V)
//   (one symbol in the low bits of lane 0), bxor, band, bor,
//   clmul_even(a, b) = a.q0 * b.q0, clmul_odd(a, b) = a.q1 * b.q1 (128-bit products),
//   unpack_lo(a, b) = [a.q0, b.q0], unpack_hi(a, b) = [a.q1, b.q1], swap_words(a) = [a.q1, a.q0],
//   words_up(a) = [0, a.q0], words_down(a) = [a.q1, 0], shl<n>, shr<n> on 64-bit words,
//   broadcast64(x) (every word x), broadcast128(B128) (every lane the value), and kBytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/abort.h"
#include "field/b128.h"
#include "pcs/fft_kernels.h"
#include "pcs/subspace_table.h"

namespace zintra::fft_detail {

// B128 lanes: Karatsuba over the 64-bit halves, then x^128 = x^7 + x^2 + x + 1 folded in
// two products (the high word first), the same result as the field's product.
template <class R>
struct B128Vec {
  using Elem = B128;
  using Vec = typename R::V;
  static constexpr size_t W = R::kBytes / 16;
  struct Tw {
    Vec w;  // the twiddle in every lane
    Vec s;  // w.lo + w.hi in both words of every lane
  };
  static Tw twiddle(B128 w) {
    const Vec v = R::broadcast128(w);
    return {v, R::bxor(v, R::swap_words(v))};
  }
  // One twiddle per lane, in the layout of the data.
  static Tw twiddles(Vec t) { return {t, R::bxor(t, R::swap_words(t))}; }
  static Vec load(const B128* p) { return R::load(p); }
  static void store(B128* p, Vec v) { R::store(p, v); }
  static Vec add(Vec a, Vec b) { return R::bxor(a, b); }
  static Vec mul(Vec v, const Tw& t) {
    const Vec ll = R::clmul_even(v, t.w);
    const Vec hh = R::clmul_odd(v, t.w);
    const Vec mid = R::bxor(R::clmul_even(R::bxor(v, R::swap_words(v)), t.s), R::bxor(ll, hh));
    const Vec l = R::bxor(ll, R::words_up(mid));
    const Vec h = R::bxor(hh, R::words_down(mid));
    const Vec poly = R::broadcast64(0x87);
    const Vec t1 = R::clmul_odd(h, poly);
    const Vec t0 = R::clmul_even(R::bxor(h, R::words_down(t1)), poly);
    return R::bxor(R::bxor(l, t0), R::words_up(t1));
  }
};

// B64 words modulo x^64 + x^4 + x^3 + x + 1: the high word folded by one product, the at
// most four bits left over by shifts.
template <class R>
struct B64Vec {
  using Elem = uint64_t;
  using Vec = typename R::V;
  static constexpr size_t W = R::kBytes / 8;
  using Tw = Vec;
  static Tw twiddle(uint64_t w) { return R::broadcast64(w); }
  // One twiddle per symbol, in the layout of the data.
  static Tw twiddles(Vec t) { return t; }
  static Vec load(const uint64_t* p) { return R::load(p); }
  static void store(uint64_t* p, Vec v) { R::store(p, v); }
  static Vec add(Vec a, Vec b) { return R::bxor(a, b); }
  static Vec mul(Vec v, Tw w) {
    const Vec pe = R::clmul_even(v, w);
    const Vec po = R::clmul_odd(v, w);
    const Vec l = R::unpack_lo(pe, po);
    const Vec h = R::unpack_hi(pe, po);
    const Vec poly = R::broadcast64(0x1B);
    const Vec re = R::clmul_even(h, poly);
    const Vec ro = R::clmul_odd(h, poly);
    const Vec rl = R::unpack_lo(re, ro);
    const Vec rh = R::unpack_hi(re, ro);
    const Vec rh_folded = R::bxor(R::bxor(rh, R::template shl<1>(rh)),
                                  R::bxor(R::template shl<3>(rh), R::template shl<4>(rh)));
    return R::bxor(R::bxor(l, rl), rh_folded);
  }
};

// B32 symbols modulo x^32 + x^7 + x^3 + x^2 + 1: even and odd symbols of each word
// multiplied apart, the products reduced by shifts in 64-bit words.
template <class R>
struct B32Vec {
  using Elem = uint32_t;
  using Vec = typename R::V;
  static constexpr size_t W = R::kBytes / 4;
  struct Tw {
    Vec even;  // twiddles of the even symbols, one per 64-bit word
    Vec odd;   // twiddles of the odd symbols
  };
  static Tw twiddle(uint32_t w) {
    const Vec b = R::broadcast64(w);
    return {b, b};
  }
  // One twiddle per symbol, in the layout of the data.
  static Tw twiddles(Vec t) {
    return {R::band(t, R::broadcast64(0xFFFFFFFFu)), R::template shr<32>(t)};
  }
  static Vec load(const uint32_t* p) { return R::load(p); }
  static void store(uint32_t* p, Vec v) { R::store(p, v); }
  static Vec add(Vec a, Vec b) { return R::bxor(a, b); }
  static Vec fold(Vec h) {
    return R::bxor(R::bxor(h, R::template shl<2>(h)),
                   R::bxor(R::template shl<3>(h), R::template shl<7>(h)));
  }
  // Low 32 bits of each word: the reduced product held in it.
  static Vec reduce(Vec p) {
    const Vec r = fold(R::template shr<32>(p));
    return R::bxor(R::bxor(p, r), fold(R::template shr<32>(r)));
  }
  static Vec mul(Vec v, const Tw& w) {
    const Vec low = R::broadcast64(0xFFFFFFFFu);
    const Vec e = R::band(v, low);
    const Vec o = R::template shr<32>(v);
    const Vec pe = R::unpack_lo(R::clmul_even(e, w.even), R::clmul_odd(e, w.even));
    const Vec po = R::unpack_lo(R::clmul_even(o, w.odd), R::clmul_odd(o, w.odd));
    return R::bor(R::band(reduce(pe), low), R::template shl<32>(reduce(po)));
  }
};

// One symbol at a time in the low bits of a register of policy P over wrapper R.
template <class P, class R>
struct OneSymbol : P {
  static constexpr size_t W = 1;
  static typename P::Vec load(const typename P::Elem* p) { return R::load_word(p); }
  static void store(typename P::Elem* p, typename P::Vec v) { R::store_word(p, v); }
};

// The butterfly loops of policy V; runs shorter than V's width and layers with halves
// below it go to Tail (a narrower instantiation, or nothing when V::W is 1).
template <class V, class Tail>
struct FftLoops {
  using T = typename V::Elem;

  static void butterfly_fwd(T* u, T* v, size_t n, T w) {
    const size_t m = n - n % V::W;
    if (m != 0) {
      const auto tw = V::twiddle(w);
      for (size_t j = 0; j < m; j += V::W) {
        const auto b = V::load(v + j);
        const auto a = V::add(V::load(u + j), V::mul(b, tw));
        V::store(u + j, a);
        V::store(v + j, V::add(b, a));
      }
    }
    if constexpr (V::W > 1)
      if (m != n) Tail::butterfly_fwd(u + m, v + m, n - m, w);
  }

  static void butterfly_inv(T* u, T* v, size_t n, T w) {
    const size_t m = n - n % V::W;
    if (m != 0) {
      const auto tw = V::twiddle(w);
      for (size_t j = 0; j < m; j += V::W) {
        const auto a = V::load(u + j);
        const auto b = V::add(V::load(v + j), a);
        V::store(v + j, b);
        V::store(u + j, V::add(a, V::mul(b, tw)));
      }
    }
    if constexpr (V::W > 1)
      if (m != n) Tail::butterfly_inv(u + m, v + m, n - m, w);
  }

  static void layer_fwd(T* data, size_t len, size_t half, const T* tw, T c) {
    if constexpr (V::W > 1)
      if (half < V::W) return Tail::layer_fwd(data, len, half, tw, c);
    for (size_t off = 0, b = 0; off < len; off += 2 * half, ++b)
      butterfly_fwd(data + off, data + off + half, half, symbol_add(tw[b], c));
  }

  static void layer_inv(T* data, size_t len, size_t half, const T* tw, T c) {
    if constexpr (V::W > 1)
      if (half < V::W) return Tail::layer_inv(data, len, half, tw, c);
    for (size_t off = 0, b = 0; off < len; off += 2 * half, ++b)
      butterfly_inv(data + off, data + off + half, half, symbol_add(tw[b], c));
  }

  // Four runs held in registers through both layers: half the loads and stores of two
  // layer passes, and four independent products per step.
  static void quad_fwd(T* p, size_t stride, size_t n, T w_hi, T w_lo0, T w_lo1) {
    T* p1 = p + stride;
    T* p2 = p1 + stride;
    T* p3 = p2 + stride;
    const size_t m = n - n % V::W;
    if (m != 0) {
      const auto th = V::twiddle(w_hi), t0 = V::twiddle(w_lo0), t1 = V::twiddle(w_lo1);
      for (size_t j = 0; j < m; j += V::W) {
        auto a = V::load(p + j), b = V::load(p1 + j), c = V::load(p2 + j), d = V::load(p3 + j);
        a = V::add(a, V::mul(c, th));
        b = V::add(b, V::mul(d, th));
        c = V::add(c, a);
        d = V::add(d, b);
        a = V::add(a, V::mul(b, t0));
        c = V::add(c, V::mul(d, t1));
        V::store(p + j, a);
        V::store(p1 + j, V::add(b, a));
        V::store(p2 + j, c);
        V::store(p3 + j, V::add(d, c));
      }
    }
    if (m == n) return;
    butterfly_fwd(p + m, p2 + m, n - m, w_hi);
    butterfly_fwd(p1 + m, p3 + m, n - m, w_hi);
    butterfly_fwd(p + m, p1 + m, n - m, w_lo0);
    butterfly_fwd(p2 + m, p3 + m, n - m, w_lo1);
  }

  static void quad_inv(T* p, size_t stride, size_t n, T w_hi, T w_lo0, T w_lo1) {
    T* p1 = p + stride;
    T* p2 = p1 + stride;
    T* p3 = p2 + stride;
    const size_t m = n - n % V::W;
    if (m != 0) {
      const auto th = V::twiddle(w_hi), t0 = V::twiddle(w_lo0), t1 = V::twiddle(w_lo1);
      for (size_t j = 0; j < m; j += V::W) {
        auto a = V::load(p + j), b = V::load(p1 + j), c = V::load(p2 + j), d = V::load(p3 + j);
        b = V::add(b, a);
        d = V::add(d, c);
        a = V::add(a, V::mul(b, t0));
        c = V::add(c, V::mul(d, t1));
        c = V::add(c, a);
        d = V::add(d, b);
        V::store(p + j, V::add(a, V::mul(c, th)));
        V::store(p1 + j, V::add(b, V::mul(d, th)));
        V::store(p2 + j, c);
        V::store(p3 + j, d);
      }
    }
    if (m == n) return;
    butterfly_inv(p + m, p1 + m, n - m, w_lo0);
    butterfly_inv(p2 + m, p3 + m, n - m, w_lo1);
    butterfly_inv(p + m, p2 + m, n - m, w_hi);
    butterfly_inv(p1 + m, p3 + m, n - m, w_hi);
  }

  static void layer2_fwd(T* data, size_t len, size_t q, const T* tw_hi, T c_hi, const T* tw_lo,
                         T c_lo) {
    if (q < V::W) {
      layer_fwd(data, len, 2 * q, tw_hi, c_hi);
      layer_fwd(data, len, q, tw_lo, c_lo);
      return;
    }
    for (size_t off = 0, i = 0; off < len; off += 4 * q, ++i)
      quad_fwd(data + off, q, q, symbol_add(tw_hi[i], c_hi), symbol_add(tw_lo[2 * i], c_lo),
               symbol_add(tw_lo[2 * i + 1], c_lo));
  }

  static void layer2_inv(T* data, size_t len, size_t q, const T* tw_hi, T c_hi, const T* tw_lo,
                         T c_lo) {
    if (q < V::W) {
      layer_inv(data, len, q, tw_lo, c_lo);
      layer_inv(data, len, 2 * q, tw_hi, c_hi);
      return;
    }
    for (size_t off = 0, i = 0; off < len; off += 4 * q, ++i)
      quad_inv(data + off, q, q, symbol_add(tw_hi[i], c_hi), symbol_add(tw_lo[2 * i], c_lo),
               symbol_add(tw_lo[2 * i + 1], c_lo));
  }
};

// Layers whose half is below one register: two registers of symbols per step, their
// upper and lower symbols regrouped into one register each (S::split), multiplied with one
// twiddle per symbol (S::twiddles), and put back (S::merge). Shorter buffers go to Fallback.
template <class P, class R, class S, class Fallback>
struct NarrowLayers : Fallback {
  using T = typename P::Elem;

  template <size_t H, bool kInverse>
  static void run(T* d, size_t len, const T* tw, T c) {
    constexpr size_t step = 2 * P::W;
    constexpr size_t blocks = step / (2 * H);
    size_t off = 0, b = 0;
    for (; off + step <= len; off += step, b += blocks) {
      typename P::Vec u, v, x, y;
      S::template split<H>(R::load(d + off), R::load(d + off + P::W), u, v);
      const auto t = P::twiddles(S::template twiddles<H>(tw + b, c));
      if constexpr (kInverse) {
        v = P::add(v, u);
        u = P::add(u, P::mul(v, t));
      } else {
        u = P::add(u, P::mul(v, t));
        v = P::add(v, u);
      }
      S::template merge<H>(u, v, x, y);
      R::store(d + off, x);
      R::store(d + off + P::W, y);
    }
    if (off == len) return;
    if constexpr (kInverse)
      Fallback::layer_inv(d + off, len - off, H, tw + b, c);
    else
      Fallback::layer_fwd(d + off, len - off, H, tw + b, c);
  }

  template <bool kInverse>
  static void layer(T* d, size_t len, size_t half, const T* tw, T c) {
    switch (half) {
      case 1:
        return run<1, kInverse>(d, len, tw, c);
      case 2:
        if constexpr (P::W > 2) return run<2, kInverse>(d, len, tw, c);
        break;
      case 4:
        if constexpr (P::W > 4) return run<4, kInverse>(d, len, tw, c);
        break;
    }
    unreachable("narrow FFT layer");
  }
  static void layer_fwd(T* d, size_t len, size_t half, const T* tw, T c) {
    layer<false>(d, len, half, tw, c);
  }
  static void layer_inv(T* d, size_t len, size_t half, const T* tw, T c) {
    layer<true>(d, len, half, tw, c);
  }
};

// A loop family with nothing narrower (its width is 1).
struct NoTail {};

template <class L>
constexpr FftFieldKernels<typename L::T> field_kernels() {
  return {&L::butterfly_fwd, &L::butterfly_inv, &L::layer_fwd,  &L::layer_inv,
          &L::quad_fwd,      &L::quad_inv,      &L::layer2_fwd, &L::layer2_inv};
}

}  // namespace zintra::fft_detail
