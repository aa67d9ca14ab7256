// The records of an assembled proof, as the prover returns them and the proof writer reads
// them. Field elements are held exactly as they are written: the prover has already mapped
// every value that leaves it to the canonical basis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "field/b128.h"
#include "pcs/merkle.h"
#include "pcs/oracle.h"

namespace zintra {

// One value per bus, named by the bus id.
struct NamedValue {
  std::string bus_id;
  B128 value;
};

// A table's h evaluations (in the order they were absorbed) and a copy of its LogUp claims.
struct ClaimLists {
  std::vector<NamedValue> h_evals;
  std::vector<NamedValue> logup_claims;
};

// A table's two claimed-value lists, canonical basis.
struct ValueLists {
  std::vector<B128> values0;
  std::vector<B128> values1;
};

// Rows opened at the query indices and the Merkle batch proof's sibling digests.
struct RowOpening {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<Digest> siblings;
};

// A sumcheck's final value and its round polynomials, in round order.
struct SumcheckRecord {
  B128 final_value;
  std::vector<std::vector<B128>> round_polys;
};

// The zero-knowledge outer proof.
struct OuterRecord {
  std::vector<B128> outer_w;
  std::vector<B128> outer_q;
  std::vector<B128> outer_p0;
  OracleOpening opening0;
  OracleOpening opening1;
  Digest aux_root{};
};

struct Proof {
  ClaimLists main_claims;
  ValueLists main_values;
  RowOpening trace_opening;
  SumcheckRecord eval_sumcheck;
  std::optional<RowOpening> h_opening;  // exactly when the LogUp h pool exists
  std::vector<B128> eval_values0;
  std::vector<B128> eval_values1;
  SumcheckRecord main_sumcheck;
  Digest trace_root{};                    // zero when the trace pool is empty
  std::vector<uint64_t> chiplet_heights;  // row count of each caller chiplet trace, call order
  // Per chiplet table, in the order the tables were proven.
  std::vector<SumcheckRecord> chiplet_sumchecks;
  std::vector<ClaimLists> chiplet_claims;
  std::vector<ValueLists> chiplet_values;
  std::optional<OuterRecord> outer;    // zero knowledge only
  std::optional<Digest> logup_h_root;  // exactly when the LogUp h pool exists
  std::optional<Digest> pad_root;      // exactly when the outer proof ran
};

}  // namespace zintra
