// AES-128 encryption for the blinding generator: one portable constant-time implementation
// and one per instruction set, chosen once at first use from the detected processor features.
// Every path gives the FIPS 197 ciphertexts; tests force each available path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/isa_dispatch.h"
#include "field/b128.h"

namespace zintra {

// The eleven encryption round keys in FIPS 197 byte order, plus their bit-sliced form for the
// portable path (eight copies of each key byte, see aes_portable.cc). Plain bytes: whoever
// keeps a schedule holds it in Wiped<AesRoundKeys> so it is zeroed when released.
struct AesRoundKeys {
  alignas(16) uint8_t bytes[11][16];
  alignas(16) uint64_t sliced[11][8][2];
};

// FIPS 197 key expansion of a 16-byte key, in constant time.
void aes128_expand_key(const uint8_t key[16], AesRoundKeys& keys);

// Blocks are B128 values holding their 16 bytes in memory order (low word = bytes 0..7).
struct AesOps {
  // out[i] = AES(in[i]) for i < n; in and out may be the same array.
  void (*encrypt)(const AesRoundKeys& keys, const B128* in, B128* out, size_t n);
  // out[i] = AES(counter c0 + i, wrapping, as bytes 0..7 || tweak as bytes 8..15).
  void (*counter)(const AesRoundKeys& keys, uint64_t tweak, uint64_t c0, B128* out, size_t n);
};

namespace aes_detail {
extern const AesOps PORTABLE_OPS;
#if defined(__x86_64__)
extern const AesOps AESNI_OPS;
#endif
#if defined(__aarch64__)
extern const AesOps NEON_OPS;
#endif
}  // namespace aes_detail

// Paths Portable, AesNi and Neon (the ARMv8 AES instructions).
extern IsaDispatch<AesOps> aes_dispatch;

// The path in use.
inline const AesOps& aes_ops() { return aes_dispatch.ops(); }

}  // namespace zintra
