// The prover's refusal of a witness that does not satisfy its statement, before any proof is
// handed out. Each check compares values the proof computes anyway with what a verifier will
// demand of them, and only when they differ reads the witness row by row to name the failure:
// - a table's zerocheck: the running claim chained from the unmasked claimed sum through the
//   round values as sent (unmasked) must reach the problem's value at the final point; an AST
//   root or a boundary constraint that fails on some row breaks the chain, but for a negligible
//   chance over the challenges;
// - a table's fixed columns: each column's value at the table's point must be its shape's
//   extension there;
// - a bus: the unmasked LogUp claims of all its endpoints must cancel, and a permutation bus
//   with a clock waiver must pair up counted exactly (prover/bus_count.h), which the claims
//   see only modulo 2.
// A failure is the protocol error ("prover", message) with one of the messages
//   "table <t> root <label, else index> fails at row <r>"  (a label several roots share is
//                                                          written "<index> (<label>)")
//   "table <t> boundary <index> fails at row <r>"
//   "table <t> fixed column <column> differs from its shape at row <r>"
//   "table <t> bus <bus id> does not balance at row <r>"
// <t> being the table's name in the statement (the Program's for the main table). The checks
// branch on the witness only through their verdict: the row scans run on a failure alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "logup/h_tables.h"
#include "multilinear/poly_variant.h"
#include "proof/table_proof.h"
#include "prover/table_prover.h"
#include "statement/program.h"
#include "sumcheck/one_time_pad.h"
#include "sumcheck/problem.h"

namespace zintra {

// Whether a proof refuses a false witness. The library always checks; the unchecked form is
// for benchmarks that measure the checks' cost and for tests that need proofs of false
// witnesses (to show that a verifier rejects them).
enum class WitnessChecks : uint8_t { On, Off };

// The zerocheck and the fixed columns of one proven table, from its zerocheck record (its
// context, LogUp prep and claims, the problem's value at the point), the sumcheck's output
// (the round values as sent), the unmasked values at the point and the pad the rounds took
// entries of (none without zero knowledge). `constraint_sources` are the table's sources with
// fixed columns substituted. The row scans poll `cancel`: a cancellation is returned instead
// of the refusal.
Status check_table_witness(const TableZerocheck& zc,
                           std::span<const PolyVariant> constraint_sources,
                           const SumcheckOutput& out, const TableValues& values,
                           const OneTimePad* pad, CancelFlag cancel);

// The claimed sum of the table's zerocheck from its unmasked LogUp claims (internal), with the
// coefficients the published ones took.
B128 unmasked_claimed_sum(const TableZerocheck& zc);

// Every bus of the statement, buses in the order their first endpoint comes (tables in pool
// order); `tables` as the LogUp phase read them.
Status check_bus_balance(const Program& program, std::span<const LogUpTable> tables,
                         const LogUpCommitment& logup, const BusChallenges& challenges,
                         CancelFlag cancel);

}  // namespace zintra
