// Internal: the seven BLAKE3 rounds of a final node block, one node per 32-bit lane, shared by
// the lane-kernel files. `V` supplies the register type, lane-wise add and xor, the four
// rotations and a zero register.
#pragma once

#include "pcs/merkle_lanes.h"

namespace zintra::merkle_lanes {

template <class V>
struct FinalBlockRounds {
  using Reg = typename V::Reg;

  static void g(Reg& a, Reg& b, Reg& c, Reg& d, Reg mx, Reg my) {
    a = V::add(V::add(a, b), mx);
    d = V::rot16(V::xor_(d, a));
    c = V::add(c, d);
    b = V::rot12(V::xor_(b, c));
    a = V::add(V::add(a, b), my);
    d = V::rot8(V::xor_(d, a));
    c = V::add(c, d);
    b = V::rot7(V::xor_(b, c));
  }

  // Only message word 0 (the node's last byte) is non-zero in a final block.
  template <int R>
  static void round(Reg v[16], Reg m0) {
    const Reg z = V::zero();
    auto m = [&](int p) { return SCHEDULE.word[R][p] == 0 ? m0 : z; };
    g(v[0], v[4], v[8], v[12], m(0), m(1));
    g(v[1], v[5], v[9], v[13], m(2), m(3));
    g(v[2], v[6], v[10], v[14], m(4), m(5));
    g(v[3], v[7], v[11], v[15], m(6), m(7));
    g(v[0], v[5], v[10], v[15], m(8), m(9));
    g(v[1], v[6], v[11], v[12], m(10), m(11));
    g(v[2], v[7], v[8], v[13], m(12), m(13));
    g(v[3], v[4], v[9], v[14], m(14), m(15));
  }

  // Any block: m[w] holds message word w of every lane.
  template <int R>
  static void round(Reg v[16], const Reg m[16]) {
    const uint8_t* w = SCHEDULE.word[R];
    g(v[0], v[4], v[8], v[12], m[w[0]], m[w[1]]);
    g(v[1], v[5], v[9], v[13], m[w[2]], m[w[3]]);
    g(v[2], v[6], v[10], v[14], m[w[4]], m[w[5]]);
    g(v[3], v[7], v[11], v[15], m[w[6]], m[w[7]]);
    g(v[0], v[5], v[10], v[15], m[w[8]], m[w[9]]);
    g(v[1], v[6], v[11], v[12], m[w[10]], m[w[11]]);
    g(v[2], v[7], v[8], v[13], m[w[12]], m[w[13]]);
    g(v[3], v[4], v[9], v[14], m[w[14]], m[w[15]]);
  }

  // The state of a root block at counter 0: chaining values in v[0..8) already.
  static void start(Reg v[16], uint32_t block_len, uint32_t flags) {
    for (int i = 0; i < 4; ++i) v[8 + i] = V::splat(BLAKE3_IV[i]);
    v[12] = V::zero();  // counter low
    v[13] = V::zero();  // counter high
    v[14] = V::splat(block_len);
    v[15] = V::splat(flags);
  }

  // v[0..8) hold the lanes' chaining values word by word, m[16] the lanes' message words; on
  // return v[0..8) hold the outputs.
  static void finish_block(Reg v[16], const Reg m[16], uint32_t block_len, uint32_t flags) {
    start(v, block_len, flags);
    rounds(v, m);
  }

  // v[0..8) hold the lanes' chaining values word by word; on return they hold the outputs.
  static void finish(Reg v[16], Reg m0) {
    start(v, 1, FLAG_CHUNK_END | FLAG_ROOT);
    rounds(v, m0);
  }

  // The seven rounds on a started state and the output fold; M is a whole message (Reg[16])
  // or the one word of a final one-word block.
  template <class M>
  static void rounds(Reg v[16], const M& m) {
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
    for (int i = 0; i < 8; ++i) v[i] = V::xor_(v[i], v[i + 8]);
  }
};

}  // namespace zintra::merkle_lanes
