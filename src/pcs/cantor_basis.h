// The Cantor chain of GF(2^128): beta_0 = 1 and beta_i^2 + beta_i = beta_(i-1), taking of
// the two roots the one with canonical coordinate 0 clear. The span of beta_0..beta_(k-1)
// is the evaluation subspace of the additive FFT; the chain is derived in canonical
// coordinates, where the roots of r^2 + r = a are a fixed linear function of a.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "field/b128.h"

namespace zintra {

// Row j is the image of canonical basis element j. For every canonical a of trace 0 the
// XOR of the rows of its set bits is the root r of r^2 + r = a with canonical bit 0 clear.
extern const B128 CANTOR_STEP_MATRIX[128];

inline constexpr size_t CANTOR_BASIS_SLOTS = 64;

// beta_0..beta_(min(count, 64) - 1) in the internal basis; other slots are 0, slot 0 is 1.
struct CantorBasis {
  std::array<B128, CANTOR_BASIS_SLOTS> beta{};
  uint64_t count = 0;
};

// The chain element that does not exist: beta_(index - 1) has trace 1.
struct CantorChainFailure {
  uint32_t index = 0;
  bool operator==(const CantorChainFailure&) const = default;
};

std::variant<CantorBasis, CantorChainFailure> cantor_basis(uint64_t count);

// Absolute trace over GF(2) of an element of the canonical sub-tower of `width` bits
// (32, 64 or 128): the parity of canonical bits width - 3 and width - 1.
uint8_t canonical_trace(B128 canonical, unsigned width);

// The chain beta_0..beta_(count-1) in canonical coordinates, each step checked with the
// trace of the sub-tower of `width` bits. Returns the number of elements derived: `count`,
// or the index of the first element whose predecessor has trace 1. `out` holds `count`
// slots.
uint32_t cantor_chain_canonical(B128* out, uint32_t count, unsigned width);

}  // namespace zintra
