// The verifier's side of the LogUp bus arguments, written from the record and term definitions
// apart from the prover's code: the two LogUp records of a table proof, the LogUp part of a
// table zerocheck's final value (rank clocks, row-index columns and lookup factors evaluated
// here), the per-bus balance of the published claims and the shape of the h pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "field/b128.h"
#include "proof/proof.h"
#include "statement/bus.h"
#include "statement/ordered_bus.h"
#include "testkit/pool_opening.h"
#include "testkit/statement_replay.h"

namespace zintra::test {

// "logup_claim_count" / "logup_h_count", u64le(count), then per entry the bus-id record and the
// value's 16 bytes.
void replay_logup_claims(ReplayTranscript& t, std::span<const NamedValue> claims);
void replay_logup_h_evals(ReplayTranscript& t, std::span<const NamedValue> h_evals);

// What a verifier knows of one table at the end of its zerocheck, internal basis.
struct LogUpTableView {
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<EmitRankPlan>> plans;  // one per endpoint
  std::span<const B128> values;   // claimed current-row values at r, by source index
  std::span<const B128> h_evals;  // one per endpoint
  std::span<const B128> point;    // r, the table's num_vars coordinates
  B128 eq_at_point;               // E(r): the zerocheck's eq source at r
  B128 first_coefficient;         // a_0
  B128 alpha;
  B128 gamma;
  B128 beta;
  const std::map<std::string, std::vector<B128>>* r_bus = nullptr;
};

// The LogUp terms of the table's zerocheck at r: per endpoint j, a_j (claim term at r +
// E(r) (h_j (gamma + key_j) + s_j)), a_(j+1) = a_j alpha. Aborts on a lookup bus without a
// point or an EmitRank source without a plan.
B128 logup_terms_at_point(const LogUpTableView& table);

// Endpoint j's key at r without bus_gamma: sum over its flattened sources of beta^s times the
// source's value, columns read from `values`, the others evaluated at `point`.
B128 endpoint_key_at(const LogUpTableView& table, size_t j);

// The multilinear extension at `point` of an endpoint's rank clock, by visiting every emission.
B128 rank_clock_at_point(const EmitRankPlan& plan, std::span<const B128> point);

// Per bus id, the sum of the published claims of all tables (canonical); a balanced proof
// gives zero for every bus.
std::map<std::string, B128> logup_claim_sums(std::span<const std::vector<NamedValue>> tables);

// The h pool's shape: one entry per table with endpoints (pool order), each slot 16 bytes; the
// table of 2^t rows in a pool of 2^b holds ceil(E / 2^(b - t)) slots (E for t >= b) in
// 2^(t - b) segments (1 for t < b).
struct HTableInfo {
  uint64_t num_vars = 0;
  uint64_t endpoints = 0;
};
std::vector<PoolTableShape> h_pool_shapes(std::span<const HTableInfo> tables,
                                          uint64_t pool_num_vars);

// Endpoint fixtures: a source of each kind, and an endpoint from a tuple.
inline BusSource bus_column(uint64_t c) { return {{SourceKind::Column{c}}, {}}; }
inline BusSource bus_columns(std::vector<uint64_t> c) { return {{SourceKind::Columns{std::move(c)}}, {}}; }
inline BusSource bus_constant(B128 canonical) { return {{SourceKind::Constant{canonical}}, {}}; }
inline BusSource bus_row_index(uint64_t bytes) { return {{SourceKind::RowIndexLeBytes{bytes}}, {}}; }
inline BusSource bus_row_byte(uint64_t b) { return {{SourceKind::RowIndexByte{b}}, {}}; }
inline BusSource bus_phase_column(uint64_t c) { return {{SourceKind::PhaseColumn{c}}, {}}; }
inline BusSource bus_rank(EmitSide side) { return {{SourceKind::EmitRank{side}}, {}}; }
PermutationCheck bus_endpoint(std::string bus_id, BusKind kind, std::vector<BusSource> tuple,
                              std::optional<uint64_t> selector = {},
                              std::optional<uint64_t> recv_selector = {});

}  // namespace zintra::test
