// Internal: the block loops shared by the AES instruction-set files. `Isa` supplies the
// register type, loads and stores, a counter block, and one- and eight-block encryption
// under its loaded keys; every step of eight blocks is interleaved, a shorter tail is
// encrypted one block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

namespace zintra::aes_detail {

template <class Isa>
void encrypt_blocks(const AesRoundKeys& keys, const B128* in, B128* out, size_t n) {
  const typename Isa::Keys ks(keys);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    typename Isa::Block b[8];
    for (int j = 0; j < 8; ++j) b[j] = Isa::load(in + i + j);
    Isa::encrypt8(ks, b);
    for (int j = 0; j < 8; ++j) Isa::store(out + i + j, b[j]);
  }
  for (; i < n; ++i) Isa::store(out + i, Isa::encrypt1(ks, Isa::load(in + i)));
}

template <class Isa>
void counter_blocks(const AesRoundKeys& keys, uint64_t tweak, uint64_t c0, B128* out, size_t n) {
  const typename Isa::Keys ks(keys);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    typename Isa::Block b[8];
    for (int j = 0; j < 8; ++j) b[j] = Isa::counter_block(c0 + i + j, tweak);
    Isa::encrypt8(ks, b);
    for (int j = 0; j < 8; ++j) Isa::store(out + i + j, b[j]);
  }
  for (; i < n; ++i) Isa::store(out + i, Isa::encrypt1(ks, Isa::counter_block(c0 + i, tweak)));
}

}  // namespace zintra::aes_detail
