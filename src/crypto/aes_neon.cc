// AES-128 with the ARMv8 AES instructions. AESE adds the round key before SubBytes and
// ShiftRows and AESMC is MixColumns, so rounds 1-9 are AESMC(AESE(state, key r - 1)), the
// last round AESE with key 9 and the final key 10 is added alone. Eight blocks are kept in
// flight to cover the instruction latency.
#include <arm_neon.h>

#include "core/wiping.h"
#include "crypto/aes_generic.h"

namespace zintra::aes_detail {
namespace {

struct ArmAes {
  using Block = uint8x16_t;
  struct Rounds {
    uint8x16_t k[11];
  };
  // The round keys loaded for one call, wiped when it ends.
  struct Keys {
    explicit Keys(const AesRoundKeys& keys) {
      for (int r = 0; r < 11; ++r) held->k[r] = vld1q_u8(keys.bytes[r]);
    }
    uint8x16_t operator[](int r) const { return held->k[r]; }
    Wiped<Rounds> held;
  };

  static uint8x16_t encrypt1(const Keys& ks, uint8x16_t b) {
    for (int r = 0; r < 9; ++r) b = vaesmcq_u8(vaeseq_u8(b, ks[r]));
    return veorq_u8(vaeseq_u8(b, ks[9]), ks[10]);
  }
  static void encrypt8(const Keys& ks, uint8x16_t b[8]) {
    for (int r = 0; r < 9; ++r)
      for (int i = 0; i < 8; ++i) b[i] = vaesmcq_u8(vaeseq_u8(b[i], ks[r]));
    for (int i = 0; i < 8; ++i) b[i] = veorq_u8(vaeseq_u8(b[i], ks[9]), ks[10]);
  }

  static uint8x16_t load(const B128* p) { return vld1q_u8(reinterpret_cast<const uint8_t*>(p)); }
  static void store(B128* p, uint8x16_t v) { vst1q_u8(reinterpret_cast<uint8_t*>(p), v); }
  static uint8x16_t counter_block(uint64_t c, uint64_t tweak) {
    return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(c), vcreate_u64(tweak)));
  }
};

}  // namespace

const AesOps NEON_OPS = {&encrypt_blocks<ArmAes>, &counter_blocks<ArmAes>};

}  // namespace zintra::aes_detail
