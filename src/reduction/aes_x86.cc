// AES-128 with the AES-NI instructions: the round key is added before the first round and at
// the end of every AESENC / AESENCLAST. Eight blocks are kept in flight to cover the latency
// of the round instruction.
#include <immintrin.h>

#include "core/secure_zero.h"
#include "reduction/aes.h"

namespace zintra {
namespace {

// Vector copy of the eleven round keys for one call; the destructor wipes it when the call
// returns.
struct Keys {
  __m128i k[11];
  explicit Keys(const AesRoundKeys& keys) {
    // The aligned load needs every round key in `keys` to start at a multiple of 16 bytes.
    for (int r = 0; r < 11; ++r)
      k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(keys.bytes[r]));
  }
  ~Keys() { secure_zero(k, sizeof(k)); }
};

inline __m128i encrypt1(const Keys& ks, __m128i b) {
  b = _mm_xor_si128(b, ks.k[0]);
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, ks.k[r]);
  return _mm_aesenclast_si128(b, ks.k[10]);
}

inline void encrypt8(const Keys& ks, __m128i b[8]) {
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], ks.k[0]);
  // Rounds run outside and blocks inside, so neighbouring AESENC do not wait for each other;
  // swapping the loops gives the same bytes but loses the overlap.
  for (int r = 1; r < 10; ++r)
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], ks.k[r]);
  for (int i = 0; i < 8; ++i) b[i] = _mm_aesenclast_si128(b[i], ks.k[10]);
}

inline __m128i load(const B128* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(B128* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i counter_block(uint64_t c, uint64_t tweak) {
  // The intrinsic takes the high half first: the counter fills bytes 0 to 7 and the tweak bytes 8
  // to 15, both little-endian.
  return _mm_set_epi64x(static_cast<long long>(tweak), static_cast<long long>(c));
}

void encrypt_aesni(const AesRoundKeys& keys, const B128* in, B128* out, size_t n) {
  const Keys ks(keys);
  size_t i = 0;
  // Eight blocks are read before any is written, so `out` may equal `in`. With n = 19 this loop
  // takes blocks 0 to 15 and the next one 16 to 18.
  for (; i + 8 <= n; i += 8) {
    __m128i b[8];
    for (int j = 0; j < 8; ++j) b[j] = load(in + i + j);
    encrypt8(ks, b);
    for (int j = 0; j < 8; ++j) store(out + i + j, b[j]);
  }
  for (; i < n; ++i) store(out + i, encrypt1(ks, load(in + i)));
}

void counter_aesni(const AesRoundKeys& keys, uint64_t tweak, uint64_t c0, B128* out, size_t n) {
  const Keys ks(keys);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i b[8];
    // The counter wraps at 2^64 without carrying into the tweak.
    for (int j = 0; j < 8; ++j) b[j] = counter_block(c0 + i + j, tweak);
    encrypt8(ks, b);
    for (int j = 0; j < 8; ++j) store(out + i + j, b[j]);
  }
  for (; i < n; ++i) store(out + i, encrypt1(ks, counter_block(c0 + i, tweak)));
}

}  // namespace

namespace aes_detail {
const AesOps AESNI_OPS = {AesPath::AesNi, &encrypt_aesni, &counter_aesni};
}  // namespace aes_detail

}  // namespace zintra
