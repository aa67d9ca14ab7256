/*
 * Turns a list of Keccak states into a program, an instance and a witness. The chiplet witness is
 * computed first, and the main table's lanes are copied out of the first and last row of each
 * block. The number of blocks sets the request count, the chiplet's fixed columns and the filled
 * rows alike, so these have to change together.
 */
#include "testkit/keccak_statement.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>
#include <vector>

#include "chiplets/keccak/constants.h"
#include "chiplets/keccak/keccak_chiplet.h"
#include "testkit/keccak_witness.h"
#include "testkit/statement_trace.h"

namespace zintra::test {
namespace {

constexpr uint64_t LANES = 25;

}  // namespace

// Replaces the column count and layouts but appends to the fixed columns and permutation checks,
// so p should have none yet. The selector's index is `words`, which both the fixed column and the
// request use.
void add_requesting_main_table(Program& p, ColumnType type, uint64_t words, uint64_t requests,
                               const Service& service) {
  p.num_columns = words + 1;
  p.column_layout.assign(words, type);
  p.column_layout.push_back(ColumnType::Bit);
  p.virtual_column_layout = p.column_layout;
  FixedShape::Cadence requesting;
  requesting.stride = 1;
  requesting.count = requests;
  requesting.values = {B128::one()};
  p.fixed_columns.push_back({words, FixedShape{std::move(requesting)}});
  std::vector<uint64_t> word_cols(words);
  for (uint64_t c = 0; c < words; ++c) word_cols[c] = c;
  Result<PermutationCheckSpec> request =
      service.bus_spec(word_cols, EmitSide::Requester, words);
  if (!request.ok()) throw std::logic_error("requesting main table: request spec");
  p.permutation_checks.push_back({service.name, std::move(request).value()});
}

KeccakStatement keccak_statement(std::span<const KeccakState> inputs, uint64_t chiplet_rows) {
  const uint64_t blocks = inputs.size();
  const KeccakWitness w = keccak_witness(inputs, chiplet_rows);
  const uint64_t requests = 2 * blocks;
  // Three inputs make 6 requests and take the minimum of 8 rows; five make 10 and take 16.
  const uint64_t main_rows = std::bit_ceil(std::max<uint64_t>(requests, 8));

  Program p;
  Instance instance;
  ChipletDef def = *keccak_chiplet_factory();
  for (FixedColumn& f : def.fixed_columns) {
    // Edits a local copy of the definition; std::get throws if a fixed column is not a cadence.
    std::get<FixedShape::Cadence>(f.shape.shape).count = blocks;
  }

  p.name = "keccak";
  add_requesting_main_table(p, ColumnType::B64, LANES, requests, keccak_link_schema());
  p.chiplet_defs.push_back(std::move(def));
  instance.num_rows = main_rows;

  // Row 2b + j of the main table: the chiplet's lanes on row 25b + 24j.
  std::vector<std::vector<uint64_t>> lanes(LANES, std::vector<uint64_t>(main_rows, 0));
  for (uint64_t b = 0; b < blocks; ++b) {
    for (uint64_t j = 0; j < 2; ++j) {
      // Block 1 with j = 1 copies chiplet row 49 to main row 3, with no basis change since both
      // columns are B64.
      const uint64_t from = KECCAK_ROWS_PER_BLOCK * b + (KECCAK_ROWS_PER_BLOCK - 1) * j;
      for (uint64_t l = 0; l < LANES; ++l) lanes[l][2 * b + j] = w.lanes[l][from];
    }
  }
  std::vector<uint8_t> selector(main_rows, 0);
  for (uint64_t r = 0; r < requests; ++r) selector[r] = 1;

  std::vector<ColumnData> main_cols;
  for (const std::vector<uint64_t>& l : lanes)
    main_cols.push_back(ColumnData::borrowed(ColumnType::B64, l.data(), main_rows));
  main_cols.push_back(ColumnData::borrowed(ColumnType::Bit, selector.data(), main_rows));
  KeccakStatement s{std::move(p), std::move(instance),
                    WitnessSet{owned_trace(main_rows, main_cols, "keccak_statement"), {}}};
  s.witness.chiplets.push_back(owned_trace(chiplet_rows, w.columns(), "keccak_statement"));
  return s;
}

}  // namespace zintra::test
