// Portable AES-128, bit-sliced over four blocks, without lookup tables.
//
// Constant time: every operation on key or state bits is a fixed sequence of AND, XOR and
// constant shifts; no branch and no memory address depends on a secret.
//
// Layout: plane b (b = 0..7) is a 64-bit word holding bit b of every state byte; byte i of
// block k (k = 0..3) sits at bit 4i + k. State byte i is row i % 4, column i / 4, so row r of
// column c occupies bits 16c + 4r .. 16c + 4r + 3.
#include <cstring>

#include "core/secure_zero.h"
#include "reduction/aes.h"

namespace zintra {
namespace {

using Planes = uint64_t[8];

void pack(const uint8_t* blocks, size_t count, Planes out) {
  for (int b = 0; b < 8; ++b) out[b] = 0;
  for (size_t k = 0; k < count; ++k)
    for (int i = 0; i < 16; ++i) {
      const uint64_t v = blocks[16 * k + i];
      for (int b = 0; b < 8; ++b) out[b] |= ((v >> b) & 1) << (4 * i + k);
    }
}

void unpack(const Planes in, size_t count, uint8_t* blocks) {
  for (size_t k = 0; k < count; ++k)
    for (int i = 0; i < 16; ++i) {
      uint8_t v = 0;
      for (int b = 0; b < 8; ++b) v |= static_cast<uint8_t>(((in[b] >> (4 * i + k)) & 1) << b);
      blocks[16 * k + i] = v;
    }
}

// Reduces a product of degree <= 14 modulo x^8 + x^4 + x^3 + x + 1 into out.
inline void reduce(uint64_t p[15], Planes out) {
  for (int k = 14; k >= 8; --k) {
    p[k - 4] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 8] ^= p[k];
  }
  for (int b = 0; b < 8; ++b) out[b] = p[b];
}

inline void gf_mul(const Planes a, const Planes b, Planes out) {
  uint64_t p[15] = {};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) p[i + j] ^= a[i] & b[j];
  reduce(p, out);
}

inline void gf_square(const Planes a, Planes out) {
  uint64_t p[15] = {};
  for (int i = 0; i < 8; ++i) p[2 * i] = a[i];
  reduce(p, out);
}

// S-box of every byte: the inverse x^254 (0 for 0), then the affine map with constant 0x63.
void sub_bytes(Planes x) {
  uint64_t x2[8], x3[8], x6[8], x12[8], x14[8], x15[8], t[8], inv[8];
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
    const uint64_t c = 0 - static_cast<uint64_t>((AFFINE_CONSTANT >> i) & 1);
    x[i] = inv[i] ^ inv[(i + 4) % 8] ^ inv[(i + 5) % 8] ^ inv[(i + 6) % 8] ^ inv[(i + 7) % 8] ^ c;
  }
}

inline uint64_t rotr(uint64_t x, int s) { return s == 0 ? x : (x >> s) | (x << (64 - s)); }

// Row r moves left by r columns: column c takes column c + r.
void shift_rows(Planes x) {
  constexpr uint64_t ROW0 = 0x000F000F000F000Full;
  for (int b = 0; b < 8; ++b) {
    uint64_t v = 0;
    for (int r = 0; r < 4; ++r) v |= rotr(x[b] & (ROW0 << (4 * r)), 16 * r);
    x[b] = v;
  }
}

// Row r of every column takes row r + s (mod 4) of the same column.
inline uint64_t rows_up(uint64_t x, int s) {
  const int lo = 4 * s, hi = 16 - 4 * s;
  const uint64_t keep = 0x000F000F000F000Full * ((1u << (16 - lo)) - 1) / 0xF;
  return ((x >> lo) & keep) | ((x << hi) & ~keep);
}

void mix_columns(Planes x) {
  uint64_t r1[8], r2[8], r3[8], t[8];
  for (int b = 0; b < 8; ++b) {
    r1[b] = rows_up(x[b], 1);
    r2[b] = rows_up(x[b], 2);
    r3[b] = rows_up(x[b], 3);
    t[b] = x[b] ^ r1[b];
  }
  // out_r = 2 (a_r + a_r+1) + a_r+1 + a_r+2 + a_r+3; doubling reduces by x^8 = x^4 + x^3 + x + 1.
  const uint64_t doubled[8] = {t[7], t[0] ^ t[7], t[1], t[2] ^ t[7], t[3] ^ t[7], t[4], t[5], t[6]};
  for (int b = 0; b < 8; ++b) x[b] = doubled[b] ^ r1[b] ^ r2[b] ^ r3[b];
}

inline void add_round_key(Planes x, const uint64_t key[8]) {
  for (int b = 0; b < 8; ++b) x[b] ^= key[b];
}

void encrypt_sliced(const AesRoundKeys& keys, Planes x) {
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

// Up to four blocks through one bit-sliced pass.
void encrypt4(const AesRoundKeys& keys, const B128* in, B128* out, size_t count) {
  uint8_t bytes[64] = {};
  std::memcpy(bytes, in, 16 * count);
  uint64_t x[8];
  pack(bytes, count, x);
  encrypt_sliced(keys, x);
  unpack(x, count, bytes);
  std::memcpy(out, bytes, 16 * count);
  secure_zero(bytes, sizeof(bytes));
  secure_zero(x, sizeof(x));
}

void encrypt_portable(const AesRoundKeys& keys, const B128* in, B128* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) encrypt4(keys, in + i, out + i, n - i < 4 ? n - i : 4);
}

void counter_portable(const AesRoundKeys& keys, uint64_t tweak, uint64_t c0, B128* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    const size_t m = n - i < 4 ? n - i : 4;
    B128 in[4];
    for (size_t k = 0; k < m; ++k) in[k] = B128(c0 + i + k, tweak);
    encrypt4(keys, in, out + i, m);
  }
}

// SubWord of a key-schedule word through the bit-sliced S-box.
void sub_word(uint8_t w[4]) {
  uint8_t block[16] = {w[0], w[1], w[2], w[3]};
  uint64_t x[8];
  pack(block, 1, x);
  sub_bytes(x);
  unpack(x, 1, block);
  std::memcpy(w, block, 4);
  secure_zero(block, sizeof(block));
  secure_zero(x, sizeof(x));
}

}  // namespace

void aes128_expand_key(const uint8_t key[16], AesRoundKeys& keys) {
  constexpr uint8_t RCON[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  uint8_t* w = &keys.bytes[0][0];
  std::memcpy(w, key, 16);
  for (int i = 4; i < 44; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % 4 == 0) {
      const uint8_t rotated[4] = {t[1], t[2], t[3], t[0]};
      std::memcpy(t, rotated, 4);
      sub_word(t);
      t[0] ^= RCON[i / 4 - 1];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - 4) + j] ^ t[j];
    secure_zero(t, sizeof(t));
  }
  for (int r = 0; r < 11; ++r) {
    uint8_t copies[64];
    for (int k = 0; k < 4; ++k) std::memcpy(copies + 16 * k, keys.bytes[r], 16);
    pack(copies, 4, keys.sliced[r]);
    secure_zero(copies, sizeof(copies));
  }
}

namespace aes_detail {
const AesOps PORTABLE_OPS = {AesPath::Portable, &encrypt_portable, &counter_portable};
}  // namespace aes_detail

}  // namespace zintra
