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
constexpr uint64_t MAIN_SELECTOR_COL = LANES;

}  // namespace

KeccakStatement keccak_statement(std::span<const KeccakState> inputs, uint64_t chiplet_rows) {
  const uint64_t blocks = inputs.size();
  const KeccakWitness w = keccak_witness(inputs, chiplet_rows);
  const uint64_t requests = 2 * blocks;
  const uint64_t main_rows = std::bit_ceil(std::max<uint64_t>(requests, 8));

  Program p;
  Instance instance;
  ChipletDef def = *keccak_chiplet_factory();
  for (FixedColumn& f : def.fixed_columns) {
    std::get<FixedShape::Cadence>(f.shape.shape).count = blocks;
  }

  p.name = "keccak";
  p.num_columns = LANES + 1;
  p.column_layout.assign(LANES, ColumnType::B64);
  p.column_layout.push_back(ColumnType::Bit);
  p.virtual_column_layout = p.column_layout;
  FixedShape::Cadence requesting;
  requesting.stride = 1;
  requesting.count = requests;
  requesting.values = {B128::one()};
  p.fixed_columns.push_back({MAIN_SELECTOR_COL, FixedShape{std::move(requesting)}});
  std::vector<uint64_t> lane_cols(LANES);
  for (uint64_t l = 0; l < LANES; ++l) lane_cols[l] = l;
  Result<PermutationCheckSpec> request =
      keccak_link_schema().bus_spec(lane_cols, EmitSide::Requester, MAIN_SELECTOR_COL);
  if (!request.ok()) throw std::logic_error("keccak_statement: request spec");
  p.permutation_checks.push_back({keccak_link_schema().name, std::move(request).value()});
  p.chiplet_defs.push_back(std::move(def));
  instance.num_rows = main_rows;

  // Row 2b + j of the main table: the chiplet's lanes on row 25b + 24j.
  std::vector<std::vector<uint64_t>> lanes(LANES, std::vector<uint64_t>(main_rows, 0));
  for (uint64_t b = 0; b < blocks; ++b) {
    for (uint64_t j = 0; j < 2; ++j) {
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
