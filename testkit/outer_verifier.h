// The verifier's side of the zero-knowledge outer proof, kept apart from the prover's code: it
// replays the outer records on its own transcript, rebuilds the opened leaves and walks them to
// the two roots, and checks at every opened position the interleaved, linear and quadratic
// identities, evaluating the decoded responses straight from the novel basis and the weight
// rows by Lagrange interpolation over the message subspace. On the message subspace it checks
// that the linear response sums to the weighted constants and the quadratic response is zero on
// the wire columns.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pcs/merkle.h"
#include "proof/proof.h"
#include "testkit/outer_affine.h"
#include "testkit/statement_replay.h"

namespace zintra::test {

// What a verifier knows: the outer code and matrix sizes, the pad root, the affine rows with
// their constants.
struct OuterPublic {
  uint64_t message_len = 0;    // k
  uint64_t domain_len = 0;     // n
  uint64_t outer_queries = 0;  // q
  uint64_t row_capacity = 0;   // c
  uint64_t entry_rows = 0;     // e
  uint64_t aux_rows = 0;       // d
  Digest pad_root{};
  std::span<const OuterAffineRow> rows;
};

// Empty when the record passes every check, else the first failed check. `t` stands where the
// prover's transcript stood when the outer proof began, and ends after its last record.
std::string check_outer_proof(ReplayTranscript& t, const OuterPublic& pub,
                              const OuterRecord& record);

}  // namespace zintra::test
