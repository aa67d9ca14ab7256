// Portable AES-128, bit-sliced over eight blocks, without lookup tables.
//
// Constant time: every operation on key or state bits is a fixed sequence of AND, XOR and
// constant shifts; no branch and no memory address depends on a secret.
//
// Layout: plane b (b = 0..7) holds bit b of every state byte in two 64-bit lanes; byte i of
// block k sits in lane k / 4 at bit 4i + k % 4. State byte i is row i % 4, column i / 4, so
// row r of column c occupies bits 16c + 4r .. 16c + 4r + 3 of each lane.
#include <array>
#include <cstring>

#include "core/wiping.h"
#include "crypto/aes.h"

namespace zintra {
namespace {

// Two 64-bit lanes; the compiler maps it to a 128-bit register where it has one.
typedef uint64_t Plane __attribute__((vector_size(16)));
constexpr size_t LANES = 8;

inline Plane splat(uint64_t v) { return Plane{v, v}; }

// Transposes an 8 x 8 bit matrix: bit 8r + c moves to bit 8c + r.
inline uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

// Eight 16-byte blocks into planes.
void pack(const uint8_t blocks[LANES][16], Plane out[8]) {
  for (int b = 0; b < 8; ++b) out[b] = splat(0);
  for (int i = 0; i < 16; ++i) {
    uint64_t w = 0;
    for (size_t k = 0; k < LANES; ++k) w |= uint64_t{blocks[k][i]} << (8 * k);
    // Byte b of t: bit k is bit b of block k's byte i.
    const uint64_t t = transpose8(w);
    for (int b = 0; b < 8; ++b) {
      const uint64_t bits = t >> (8 * b);
      out[b] |= Plane{(bits & 0xF) << (4 * i), ((bits >> 4) & 0xF) << (4 * i)};
    }
  }
}

void unpack(const Plane in[8], uint8_t blocks[LANES][16]) {
  for (int i = 0; i < 16; ++i) {
    uint64_t t = 0;
    for (int b = 0; b < 8; ++b) {
      const uint64_t lo = (in[b][0] >> (4 * i)) & 0xF, hi = (in[b][1] >> (4 * i)) & 0xF;
      t |= (lo | (hi << 4)) << (8 * b);
    }
    const uint64_t w = transpose8(t);
    for (size_t k = 0; k < LANES; ++k) blocks[k][i] = static_cast<uint8_t>(w >> (8 * k));
  }
}

// Reduces a product of degree <= 14 modulo x^8 + x^4 + x^3 + x + 1 into out.
inline void reduce(Plane p[15], Plane out[8]) {
  for (int k = 14; k >= 8; --k) {
    p[k - 4] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 8] ^= p[k];
  }
  for (int b = 0; b < 8; ++b) out[b] = p[b];
}

inline void gf_mul(const Plane a[8], const Plane b[8], Plane out[8]) {
  Plane p[15] = {};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) p[i + j] ^= a[i] & b[j];
  reduce(p, out);
}

inline void gf_square(const Plane a[8], Plane out[8]) {
  Plane p[15] = {};
  for (int i = 0; i < 8; ++i) p[2 * i] = a[i];
  reduce(p, out);
}

// S-box of every byte: the inverse x^254 (0 for 0), then the affine map with constant 0x63.
void sub_bytes(Plane x[8]) {
  Plane x2[8], x3[8], x6[8], x12[8], x14[8], x15[8], t[8], inv[8];
  gf_square(x, x2);
  gf_mul(x2, x, x3);
  gf_square(x3, x6);
  gf_square(x6, x12);
  gf_mul(x12, x2, x14);
  gf_mul(x12, x3, x15);
  gf_square(x15, t);  // x^30
  gf_square(t, t);    // x^60
  gf_square(t, t);    // x^120
  gf_square(t, t);    // x^240
  gf_mul(t, x14, inv);
  constexpr uint8_t AFFINE_CONSTANT = 0x63;
  for (int i = 0; i < 8; ++i) {
    const Plane c = splat(0 - static_cast<uint64_t>((AFFINE_CONSTANT >> i) & 1));
    x[i] = inv[i] ^ inv[(i + 4) % 8] ^ inv[(i + 5) % 8] ^ inv[(i + 6) % 8] ^ inv[(i + 7) % 8] ^ c;
  }
}

inline Plane rotr(Plane x, int s) { return s == 0 ? x : (x >> s) | (x << (64 - s)); }

// Row r moves left by r columns: column c takes column c + r.
void shift_rows(Plane x[8]) {
  constexpr uint64_t ROW0 = 0x000F000F000F000Full;
  for (int b = 0; b < 8; ++b) {
    Plane v = x[b] & splat(ROW0);
    for (int r = 1; r < 4; ++r) v |= rotr(x[b] & splat(ROW0 << (4 * r)), 16 * r);
    x[b] = v;
  }
}

// Row r of every column takes row r + s (mod 4) of the same column.
template <int S>
inline Plane rows_up(Plane x) {
  constexpr uint64_t KEEP = 0x000F000F000F000Full * ((1u << (16 - 4 * S)) - 1) / 0xF;
  return ((x >> (4 * S)) & splat(KEEP)) | ((x << (16 - 4 * S)) & splat(~KEEP));
}

void mix_columns(Plane x[8]) {
  Plane r1[8], r2[8], r3[8], t[8];
  for (int b = 0; b < 8; ++b) {
    r1[b] = rows_up<1>(x[b]);
    r2[b] = rows_up<2>(x[b]);
    r3[b] = rows_up<3>(x[b]);
    t[b] = x[b] ^ r1[b];
  }
  // out_r = 2 (a_r + a_r+1) + a_r+1 + a_r+2 + a_r+3; doubling reduces by x^8 = x^4 + x^3 + x + 1.
  const Plane doubled[8] = {t[7], t[0] ^ t[7], t[1], t[2] ^ t[7], t[3] ^ t[7], t[4], t[5], t[6]};
  for (int b = 0; b < 8; ++b) x[b] = doubled[b] ^ r1[b] ^ r2[b] ^ r3[b];
}

inline void add_round_key(Plane x[8], const uint64_t key[8][2]) {
  for (int b = 0; b < 8; ++b) {
    Plane k;
    std::memcpy(&k, key[b], sizeof(k));
    x[b] ^= k;
  }
}

void encrypt_sliced(const AesRoundKeys& keys, Plane x[8]) {
  add_round_key(x, keys.sliced[0]);
  for (int r = 1; r < 10; ++r) {
    sub_bytes(x);
    shift_rows(x);
    mix_columns(x);
    add_round_key(x, keys.sliced[r]);
  }
  sub_bytes(x);
  shift_rows(x);
  add_round_key(x, keys.sliced[10]);
}

// Eight blocks as bytes and as planes: the working copy of secret state, wiped after use.
struct Sliced {
  uint8_t bytes[LANES][16];
  Plane x[8];
};

// Up to eight blocks through one bit-sliced pass.
void encrypt8(const AesRoundKeys& keys, const B128* in, B128* out, size_t count) {
  Wiped<Sliced> s;
  std::memcpy(s->bytes, in, 16 * count);
  pack(s->bytes, s->x);
  encrypt_sliced(keys, s->x);
  unpack(s->x, s->bytes);
  std::memcpy(out, s->bytes, 16 * count);
}

void encrypt_portable(const AesRoundKeys& keys, const B128* in, B128* out, size_t n) {
  for (size_t i = 0; i < n; i += LANES)
    encrypt8(keys, in + i, out + i, n - i < LANES ? n - i : LANES);
}

void counter_portable(const AesRoundKeys& keys, uint64_t tweak, uint64_t c0, B128* out, size_t n) {
  for (size_t i = 0; i < n; i += LANES) {
    const size_t m = n - i < LANES ? n - i : LANES;
    B128 in[LANES];
    for (size_t k = 0; k < m; ++k) in[k] = B128(c0 + i + k, tweak);
    encrypt8(keys, in, out + i, m);
  }
}

// SubWord of a key-schedule word through the bit-sliced S-box.
void sub_word(uint8_t w[4]) {
  Wiped<Sliced> s;
  std::memcpy(s->bytes[0], w, 4);
  pack(s->bytes, s->x);
  sub_bytes(s->x);
  unpack(s->x, s->bytes);
  std::memcpy(w, s->bytes[0], 4);
}

}  // namespace

void aes128_expand_key(const uint8_t key[16], AesRoundKeys& keys) {
  constexpr uint8_t RCON[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  uint8_t* w = &keys.bytes[0][0];
  std::memcpy(w, key, 16);
  for (int i = 4; i < 44; ++i) {
    Wiped<std::array<uint8_t, 4>> word;
    uint8_t* t = word->data();
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % 4 == 0) {
      const uint8_t first = t[0];
      std::memmove(t, t + 1, 3);
      t[3] = first;
      sub_word(t);
      t[0] ^= RCON[i / 4 - 1];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - 4) + j] ^ t[j];
  }
  for (int r = 0; r < 11; ++r) {
    Wiped<Sliced> s;
    for (size_t k = 0; k < LANES; ++k) std::memcpy(s->bytes[k], keys.bytes[r], 16);
    pack(s->bytes, s->x);
    std::memcpy(keys.sliced[r], s->x, sizeof(s->x));
  }
}

namespace aes_detail {
const AesOps PORTABLE_OPS = {&encrypt_portable, &counter_portable};
}  // namespace aes_detail

}  // namespace zintra
