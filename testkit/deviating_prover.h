// A prover that deviates on purpose, for the tests of the verifier. It runs the library's
// proving phases one by one (never the composite prover, so no check of the witness inside
// the library stops it) on a witness that may break the statement, and carries the lie the
// broken witness makes through the values it sends, up to one kind of value that takes it
// last. Every value on the way is replaced, after the challenges it depends on are drawn, by
// the value the verifier's check of it accepts; the verifier must refuse the proof at a check
// that binds the last kind. The values are solved from the verifier's own relations
// (table_replay, eval_replay, tensor_row_check) on the unmasked values, which the library then
// masks; without zero knowledge a sumcheck follows the verifier's running claim by being
// masked with zeros (its value at 0 then follows the claim it starts from and its final value
// is the running claim), with it the masked rounds do so by themselves.
//
// The lie's way, for the deviation's table T and by the kind that takes it last:
//  - always (but RoundValues): a bus the witness leaves unbalanced gets its balance back from
//    T's claim on it (LogUpClaim: the lie stops there);
//  - RoundValues: T's rounds as the library makes them, its final value the composite of the
//    final evaluations (the masked running claim with zero knowledge);
//  - FinalValue, LogUpClaim: T's rounds follow the running claim, its final value too;
//  - HEval: and T's h evaluation of `endpoint` makes T's final-value relation hold;
//  - ClaimedValue: instead, the claimed value at r of T's source `column` makes it hold;
//  - EvalRounds: and the pooled rounds follow the running claim of the batched evaluation, its
//    final value too (with zero knowledge: as ClaimedValue);
//  - Master: and the last master makes the pooled final value hold (with zero knowledge, the
//    evaluation-claim row on the unmasked values);
//  - TensorRow: and the tensor row's first message entry makes it agree with the masters;
//  - OpenedRow: and the first symbol of the first opened h row makes the codeword check hold
//    at the first opened position;
//  - ProductTriple (zero knowledge): T's rounds as the library makes them, and T's first Mul
//    node's product wire c makes T's zerocheck row hold on the true wires, with a = c / b.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field/b128.h"
#include "multilinear/column_trace.h"
#include "proof/table_proof.h"
#include "statement/config.h"
#include "statement/program.h"

namespace zintra::test {

// The kind of sent value that takes the lie last, in the order the lie travels.
enum class Lie : uint8_t {
  RoundValues,
  FinalValue,
  LogUpClaim,
  HEval,
  ClaimedValue,
  EvalRounds,
  Master,
  TensorRow,
  OpenedRow,
  ProductTriple,
};

struct Deviation {
  Lie lie = Lie::FinalValue;
  size_t table = 0;     // pool index of T (chiplet tables first, the main table last)
  size_t endpoint = 0;  // T's endpoint: the claim that balances its bus, the h evaluation solved
  uint64_t column = 0;  // T's source whose claimed value at r is solved
};

struct DeviatingProof {
  std::string error;  // the library's error when a phase refused to run; then no bytes
  std::vector<uint8_t> bytes;
  // With zero knowledge: every pad entry and product wire the outer proof committed.
  std::vector<B128> pad;
  std::vector<HadamardWire> wires;
};

// The proof of `witness` with the driver's transcript start and `label`; without a deviation
// its bytes are the library's proof.
DeviatingProof prove_deviating(const Program& program, const Instance& instance,
                               const WitnessSet& witness, const Config& config,
                               std::string_view label, const std::array<uint8_t, 32>& seed,
                               const std::optional<Deviation>& deviation);

// A copy of `witness` in which byte `byte` of the stored cell (table, column, row) is XORed
// with `mask`; `table` is a pool index.
WitnessSet spoiled_witness(const WitnessSet& witness, size_t table, uint64_t column, uint64_t row,
                           uint64_t byte = 0, uint8_t mask = 1);

}  // namespace zintra::test
