// Slow references for the additive FFT and the committed oracles: evaluation of a polynomial
// in the novel basis straight from its definition, and a verifier-style Merkle walk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "field/b128.h"
#include "pcs/merkle.h"

namespace zintra::ref {

// P(y) = sum_j d_j X_j(y), X_j = product of s_t(y) over the set bits t of j, s_0(y) = y,
// s_(t+1) = s_t^2 + s_t, at the points y = shift + sum_t x_t beta_t for x < d.size()
// (beta from the Cantor chain), with the bitwise reference product.
std::vector<B128> novel_basis_evaluations(const std::vector<B128>& d, B128 shift);

// The root rebuilt from the opened leaves (index -> digest) of a tree of `num_leaves`
// leaves and the batch proof; nullopt unless every sibling is consumed exactly.
std::optional<Digest> merkle_walk(uint64_t num_leaves, std::map<uint64_t, Digest> leaves,
                                  const MerkleBatchProof& proof);

}  // namespace zintra::ref
