// The NTT chiplet's constraint program. Every row runs one datapath: a w x w product reduced
// mod q, a modular sum a + t and a modular difference a - t, and multiplexers and wiring
// driven by the fixed flags, which make of it a forward or inverse butterfly, a scale row, a
// pointwise addition or one multiply-accumulate term. Root order (the batching order):
//   0 mod_add(a, t) = s          1 mod_add(d, t) = a          2 d < q
//   3 factor x mul_in = product  4 product = quotient q + remainder, remainder < q
//   5 the addend and second-factor multiplexers, two per bit
//   6 wiring: value_in2, factor, "ntt_acc", "ntt_scale_zero", value_out1, value_out2,
//     "ntt_copy", one "ntt_register" per MAC output
//   7 the unused bits of the bit area are zero
#pragma once

#include <cstdint>

#include "chiplets/circuit.h"
#include "chiplets/gadgets.h"
#include "chiplets/ntt/layout.h"

namespace zintra {

// The circuit inputs of one modular-addition block: raw_sum, raw_carries, wrapped_sum,
// wrapped_carries (widths[0..3]), wrap, check_result (widths[0]) and check_borrows
// (widths[1]), read in that order.
ModAddScratch ntt_layout_inputs(Circuit& c, const AddModColumns& block,
                                const std::array<uint64_t, 4>& widths);

void build_ntt_circuit(Circuit& c, uint32_t q, const NttLayout& layout);

}  // namespace zintra
