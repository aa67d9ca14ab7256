// The outer statement of a zero-knowledge proof: the relations a verifier checks on the
// unmasked scalars, written over pad entries and product wires. One block per table proof,
// one block for the batched evaluation and the ring-gadget triples; the constant side of each
// relation follows from public values and is left to the verifier. B128 values are in the
// internal basis unless a field says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "field/b128.h"
#include "proof/table_proof.h"
#include "statement/constraint_ast.h"
#include "statement/masking_sites.h"

namespace zintra {

// One variable of the outer statement in one 64-bit key: bits 0-7 the aux flag (0 = pad
// entry, 1 = product wire), bits 8-15 the component of a product wire (0 = a, 1 = b,
// 2 = c; 0 for pad entries), bits 16-31 reserved (0), bits 32-63 the index.
struct WireKey {
  enum Component : uint8_t { kA = 0, kB = 1, kC = 2 };

  uint64_t bits = 0;

  static constexpr WireKey pad(uint32_t entry) { return {uint64_t{entry} << 32}; }
  static constexpr WireKey product(uint32_t wire, Component component) {
    return {(uint64_t{wire} << 32) | (uint64_t{component} << 8) | 1};
  }
  constexpr bool is_product() const { return (bits & 0xff) == 1; }
  constexpr uint8_t aux_flag() const { return static_cast<uint8_t>(bits & 0xff); }
  constexpr uint8_t component() const { return static_cast<uint8_t>((bits >> 8) & 0xff); }
  constexpr uint32_t index() const { return static_cast<uint32_t>(bits >> 32); }
  bool operator==(const WireKey&) const = default;
};

// coefficient x value of the named wire. Lists of terms are never merged: a wire may occur
// in several terms of one list, and the linear form adds them.
struct OuterTerm {
  WireKey key;
  B128 coefficient;
  bool operator==(const OuterTerm&) const = default;
};

struct BoundaryEntry {
  uint32_t column = 0;
  B128 weight;  // eq(row, r)
  bool operator==(const BoundaryEntry&) const = default;
};

struct BusSourceTerm {
  enum Kind : uint32_t { kClaimedColumn = 0, kPublic = 1 };
  Kind kind = kClaimedColumn;
  uint32_t column = 0;  // kClaimedColumn only
  bool operator==(const BusSourceTerm&) const = default;
};

// One bus endpoint of a table.
struct BusSpecEntry {
  B128 lookup_factor;  // 1 for a permutation endpoint
  bool has_selector = false;
  uint32_t selector = 0;  // meaningful when has_selector
  bool has_recv_selector = false;
  uint32_t recv_selector = 0;  // meaningful when has_recv_selector
  std::vector<BusSourceTerm> sources;
  uint32_t h_eval_pad = 0;      // the endpoint's h evaluation pad entry
  uint32_t product_wire = 0;    // table-local product wire: mul_nodes + endpoint index
  bool operator==(const BusSpecEntry&) const = default;
};

struct FixedColumnEntry {
  uint32_t pad_entry = 0;  // the fixed column's claimed value
  bool operator==(const FixedColumnEntry&) const = default;
};

struct LogUpClaimEntry {
  std::string bus_id;
  uint32_t pad_entry = 0;
  bool operator==(const LogUpClaimEntry&) const = default;
};

// One table's part of the statement, fields in their fixed order.
struct OuterBlock {
  B128 eq_factor;  // eq(z, r)
  B128 alpha;
  B128 bus_gamma;
  B128 bus_beta;
  std::vector<BoundaryEntry> boundary;
  // (W + i, W + Q + i) for each whole blind unit i with zero knowledge on; empty off.
  std::vector<std::pair<uint32_t, uint32_t>> zk_claim_pairs;
  std::vector<BusSpecEntry> bus_specs;
  std::vector<OuterTerm> round_terms;
  uint32_t claim_pad_base = 0;  // claim k uses entry claim_pad_base + k
  const ConstraintAst* ast = nullptr;  // borrowed from the statement
  MaskingSite site;
  uint32_t claim_count = 0;  // 2Q
  std::vector<FixedColumnEntry> fixed;
  std::vector<LogUpClaimEntry> logup_claims;
};

// The claims of packed sub-field columns, tied to the batched evaluation through a chain of
// 127 squarings starting at product wire aux_base.
struct RingGadget {
  std::vector<std::pair<uint32_t, B128>> packed_terms;  // (pad entry, coefficient)
  std::vector<B128> frobenius_weights;                  // 128 values
  uint32_t aux_base = 0;
};

struct EvalClaimBlock {
  std::optional<RingGadget> ring;
  std::vector<OuterTerm> round_terms;
};

struct OuterStatement {
  std::vector<OuterBlock> blocks;  // one per table proof, in table-proof order
  EvalClaimBlock eval;
  HadamardWires ring_triples;  // 127 with a ring gadget, else empty
};

// The final claim of a sumcheck as a linear form in its initial claim's terms and its round
// values. Round i's polynomial of degree at most a is sent as its values at the round points
// 1 .. a, held by the pad entries round_wires[i]; its value at 0 follows from the sum rule.
// Only the first min(challenges, round_count) rounds contribute terms; the initial terms are
// scaled by the product over all challenges. Aborts when a processed round has no wires or
// more than a.
std::vector<OuterTerm> round_basis_rows(std::span<const OuterTerm> initial_terms,
                                        std::span<const std::vector<uint32_t>> round_wires,
                                        uint32_t round_count, std::span<const B128> challenges,
                                        uint32_t a);

}  // namespace zintra
