// One bus endpoint's LogUp column and claim. The endpoint's tuple at row x is compressed to
// key(x) = sum_k beta^k value_k(x) over the flattened sources; its column is
//   h(x) = s(x) / (gamma + key(x)),
// s the selector weight (1, the selector, or selector + recv_selector), and its claim the sum
// of h over the rows (Permutation) or h's multilinear extension at the bus's r_bus point, h
// read as zero past its rows (Lookup). In characteristic 2 a receiving endpoint needs no sign:
// per bus the claims of all endpoints sum to zero exactly when the multisets agree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "multilinear/poly_variant.h"
#include "proof/proof.h"
#include "proof/table_proof.h"
#include "statement/bus.h"
#include "statement/ordered_bus.h"

namespace zintra {

// A key term: a source (index into the table's sources, or a row-index parameter, or a rank
// clock plan) and its coefficient beta^k.
struct KeyTerm {
  uint64_t source = 0;
  B128 coefficient;
};
struct ClockTerm {
  const EmitRankPlan* plan = nullptr;
  B128 coefficient;
};

// An endpoint's key terms, grouped so that each group is one tight loop over a chunk of rows.
struct KeyTerms {
  B128 gamma;                       // gamma plus the Constant sources' contributions
  std::vector<KeyTerm> values;      // plain values
  std::vector<KeyTerm> packed_bits; // one bit of a packed B8 .. B64 column
  std::vector<KeyTerm> columns;     // Bit, B8 .. B64 trace columns
  std::vector<KeyTerm> general;     // every other variant
  std::vector<KeyTerm> row_index_le_bytes;  // source = byte count
  std::vector<KeyTerm> row_index_bytes;     // source = byte index
  std::vector<ClockTerm> clocks;    // added after the per-row groups
};

// Files table source `source` with `coefficient` into the group of its variant; an index past
// the sources aborts.
void file_key_term(KeyTerms& terms, std::span<const PolyVariant> sources, uint64_t source,
                   B128 coefficient);

// Walks the endpoint's sources with coefficients 1, beta, beta^2, ... (a Columns source takes
// one per listed column), folding Constants into gamma. An EmitRank source of endpoint
// `endpoint` needs plans[endpoint] ("emit_rank", "ordered bus spec has no rank clock").
Result<KeyTerms> file_endpoint_terms(const PermutationCheck& check, size_t endpoint,
                                     std::span<const std::optional<EmitRankPlan>> plans,
                                     std::span<const PolyVariant> sources, B128 gamma, B128 beta);

// d[x] = gamma' + sum of the per-row groups' terms at row x, in 4096-row chunks on the worker
// pool. Clock terms are not added here.
void compute_bus_denominators(std::span<B128> d, const KeyTerms& terms,
                              std::span<const PolyVariant> sources, CancelPoints* cancel = nullptr);

// out[x] = in[x]^-1, one constant-time inversion per chunk of `chunk_size` rows, chunks on the
// worker pool. Returns false when some input is zero (out is then unspecified). A zero chunk
// size aborts.
bool batch_invert_chunks(std::span<const B128> in, std::span<B128> out, size_t chunk_size);

// h[x] *= the selector's value at x, for a selector given as a source index (none: nothing).
// Values multiply the rows both have; a packed bit or a Bit column clears the rows where it is 0;
// B8 .. B64 columns multiply by their lifts; any other variant is ("LogUp", "selector column
// resolved to an unsupported PolyVariant"). An index past the sources aborts.
Status apply_selector_column(std::span<B128> h, std::optional<uint64_t> selector,
                             std::span<const PolyVariant> sources);

// The table an endpoint belongs to.
struct BusTable {
  std::span<const PolyVariant> sources;
  uint64_t num_vars = 0;
  std::span<const std::optional<EmitRankPlan>> plans;  // one per endpoint
  // Polled by the row loops of prove_bus_endpoint when given: once it has stopped one, the
  // endpoint's h column and claim are meaningless and the caller returns its status().
  CancelPoints* cancel = nullptr;
};

// Fills h (2^n rows) for endpoint `endpoint` of the table, using d (2^n rows) as scratch, and
// returns its claim (canonical) with a copy of the bus id.
Result<NamedValue> prove_bus_endpoint(const BusTable& table, std::span<const PermutationCheck> endpoints,
                                      size_t endpoint, const BusChallenges& challenges,
                                      std::span<B128> d, std::span<B128> h);

// The r_bus point of a lookup endpoint, or ("LogUp", message) when the bus has none.
Result<const std::vector<B128>*> lookup_point(const RBusPoints& points, const std::string& bus_id,
                                              std::string_view message);
// prod over i = n .. L - 1 of (1 + r_i).
B128 lookup_pad(std::span<const B128> r_bus, uint64_t n);

}  // namespace zintra
