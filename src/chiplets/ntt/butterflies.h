// The rows of the NTT chiplet's transform steps: the twiddle table of a parameter set, the
// butterfly order of the forward (Cooley-Tukey) and inverse (Gentleman-Sande) transforms on
// 256 coefficients, and the per-row records that become the schedule's fixed columns.
#pragma once

#include <cstdint>
#include <vector>

#include "chiplets/ntt/wiring.h"

namespace zintra {

// x * y mod q for x, y < q, by Barrett reduction with barrett = floor(2^64 / q). The final
// subtraction is selected without a branch.
uint32_t modmul_barrett(uint32_t x, uint32_t y, uint32_t q, uint64_t barrett);

// 2^log_n entries: entry i = zeta^bitrev(i) mod q, bitrev over the low log_n bits.
std::vector<uint32_t> ntt_zetas(const NttParams& params);

struct Butterfly {
  uint64_t a = 0;  // first coefficient
  uint64_t b = 0;  // second coefficient
  uint32_t twiddle = 0;
  bool operator==(const Butterfly&) const = default;
};

// 128 per layer, log_n layers of half-length 128, 64, ...: (a + z b, a - z b).
std::vector<Butterfly> forward_ntt_butterflies(const NttParams& params);
// 128 per layer from the smallest half-length up to 128, twiddles negated: (a + b, z (a - b)).
std::vector<Butterfly> inverse_ntt_butterflies(const NttParams& params);

struct NttRow {
  uint64_t pos1 = 0;
  uint64_t pos2 = 0;
  uint32_t twiddle = 0;
  uint8_t inverse = 0;
  uint8_t scale_zero = 0;
  uint8_t sign = 0;
  uint8_t sel_in1 = 0;
  uint8_t sel_in2 = 0;
  uint8_t sel_out1 = 0;
  uint8_t sel_out2 = 0;
  bool operator==(const NttRow&) const = default;
};

// One row per butterfly; an inverse step adds 256 scale rows (position p by n_inv, plus or
// minus onto the addend when there is one).
std::vector<NttRow> ntt_butterflies(const NttParams& params, const NttStep& step);

}  // namespace zintra
