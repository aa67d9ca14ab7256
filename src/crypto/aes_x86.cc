// AES-128 with the AES-NI instructions: the round key is added before the first round and at
// the end of every AESENC / AESENCLAST. Eight blocks are kept in flight to cover the latency
// of the round instruction.
#include <immintrin.h>

#include "core/wiping.h"
#include "crypto/aes_generic.h"

namespace zintra::aes_detail {
namespace {

struct AesNi {
  using Block = __m128i;
  struct Rounds {
    __m128i k[11];
  };
  // The round keys loaded for one call, wiped when it ends.
  struct Keys {
    explicit Keys(const AesRoundKeys& keys) {
      for (int r = 0; r < 11; ++r)
        held->k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys.bytes[r]));
    }
    __m128i operator[](int r) const { return held->k[r]; }
    Wiped<Rounds> held;
  };

  static __m128i encrypt1(const Keys& ks, __m128i b) {
    b = _mm_xor_si128(b, ks[0]);
    for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, ks[r]);
    return _mm_aesenclast_si128(b, ks[10]);
  }
  static void encrypt8(const Keys& ks, __m128i b[8]) {
    for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], ks[0]);
    for (int r = 1; r < 10; ++r)
      for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], ks[r]);
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenclast_si128(b[i], ks[10]);
  }

  static __m128i load(const B128* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void store(B128* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static __m128i counter_block(uint64_t c, uint64_t tweak) {
    return _mm_set_epi64x(static_cast<long long>(tweak), static_cast<long long>(c));
  }
};

}  // namespace

const AesOps AESNI_OPS = {&encrypt_blocks<AesNi>, &counter_blocks<AesNi>};

}  // namespace zintra::aes_detail
