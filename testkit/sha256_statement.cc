/*
 * Builds complete statements, program, instance and witness together, from a list of compressions.
 * The chiplet witness is made first, and the main table's words are then read out of it, so both
 * sides of the bus carry the same values. The combined form builds the Keccak and SHA-256
 * statements separately, then joins their main tables side by side, moving the SHA-256 column
 * references up and extending the columns to a common height. Column order, the program's column
 * indices and the order of the chiplet tables have to agree between program and witness
 * throughout.
 */
#include "testkit/sha256_statement.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "chiplets/sha256/sha256_chiplet.h"
#include "testkit/keccak_statement.h"
#include "testkit/statement_trace.h"

namespace zintra::test {
namespace {

constexpr uint64_t WORDS = 32;  // state_in, message, state_out

// A main column carried into a taller table, zero rows after its own.
ColumnData padded(const ColumnData& c, uint64_t rows) {
  // rows must be at least the column's own height, because the whole of its bytes is copied to the
  // front.
  ColumnData out = ColumnData::zeros(c.col_type(), rows);
  std::copy(c.bytes().begin(), c.bytes().end(), out.mutable_bytes().begin());
  return out;
}

// The bus endpoint with its column references moved up by `offset`.
PermutationCheck shifted(PermutationCheck check, uint64_t offset) {
  // The check is taken by value, so the caller's program keeps its own indices.
  PermutationCheckSpec& spec = check.spec;
  if (spec.selector) *spec.selector += offset;
  if (spec.recv_selector) *spec.recv_selector += offset;
  for (BusSource& src : spec.sources) {
    std::visit(
        [offset](auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Sources of other kinds pass through unchanged.
          if constexpr (std::is_same_v<V, SourceKind::Column> ||
                        std::is_same_v<V, SourceKind::PhaseColumn>) {
            v.col += offset;
          } else if constexpr (std::is_same_v<V, SourceKind::Columns>) {
            for (uint64_t& c : v.cols) c += offset;
          }
        },
        src.source.v);
  }
  return check;
}

}  // namespace

Sha256Statement sha256_statement(std::span<const Sha256Compression> blocks, uint64_t r,
                                 uint64_t chiplet_rows) {
  const uint64_t n = blocks.size();
  const Sha256Witness w = sha256_witness(blocks, r, chiplet_rows);
  // 5 compressions give 8 rows, 9 give 16.
  const uint64_t main_rows = std::bit_ceil(std::max<uint64_t>(n, 8));
  const uint64_t rows_per_block = 64 / r;

  Program p;
  Instance instance;
  std::optional<ChipletDef> def = sha256_chiplet_factory(r);
  if (!def) throw std::logic_error("sha256_statement: definition");
  // The definition's pattern is set to repeat for n blocks. std::get throws if a fixed column has
  // another shape than Cadence.
  for (FixedColumn& f : def->fixed_columns) std::get<FixedShape::Cadence>(f.shape.shape).count = n;

  p.name = "sha256";
  add_requesting_main_table(p, ColumnType::B32, WORDS, n, sha256_rounds_schema());
  p.chiplet_defs.push_back(std::move(*def));
  instance.num_rows = main_rows;

  // Row b of the main table: the chiplet's first 32 words on block b's first row.
  std::vector<std::vector<uint32_t>> words(WORDS, std::vector<uint32_t>(main_rows, 0));
  // With r = 4 a block takes 16 chiplet rows, so main row 2 reads chiplet row 32. The words are
  // already in the field's internal form and are copied without conversion.
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t c = 0; c < WORDS; ++c) words[c][b] = w.words[c][rows_per_block * b];
  std::vector<uint8_t> selector(main_rows, 0);
  std::fill(selector.begin(), selector.begin() + static_cast<std::ptrdiff_t>(n), uint8_t{1});

  std::vector<ColumnData> main_cols;
  // These columns only borrow from words and selector, which die with this call; owned_trace
  // copies them before that.
  for (const std::vector<uint32_t>& c : words)
    main_cols.push_back(ColumnData::borrowed(ColumnType::B32, c.data(), main_rows));
  main_cols.push_back(ColumnData::borrowed(ColumnType::Bit, selector.data(), main_rows));
  Sha256Statement s{std::move(p), std::move(instance),
                    WitnessSet{owned_trace(main_rows, main_cols, "sha256_statement"), {}}};
  s.witness.chiplets.push_back(owned_trace(chiplet_rows, w.columns(), "sha256_statement"));
  return s;
}

Sha256Statement keccak_and_sha256_statement(std::span<const KeccakState> permutations,
                                            uint64_t keccak_rows,
                                            std::span<const Sha256Compression> blocks, uint64_t r,
                                            uint64_t sha_rows) {
  KeccakStatement k = keccak_statement(permutations, keccak_rows);
  Sha256Statement s = sha256_statement(blocks, r, sha_rows);
  const uint64_t rows =
      std::bit_ceil(std::max<uint64_t>({2 * permutations.size(), blocks.size(), uint64_t{8}}));
  // Taken before the SHA-256 columns are added to the count. With the 26 Keccak columns, SHA-256
  // word 0 moves to column 26 and its selector from 32 to 58.
  const uint64_t offset = k.program.num_columns;

  Program p = std::move(k.program);
  p.name = "keccak_sha256";
  const Program& sp = s.program;
  p.num_columns += sp.num_columns;
  p.column_layout.insert(p.column_layout.end(), sp.column_layout.begin(), sp.column_layout.end());
  p.virtual_column_layout = p.column_layout;
  for (FixedColumn f : sp.fixed_columns) {
    f.col_idx += offset;
    p.fixed_columns.push_back(std::move(f));
  }
  for (const PermutationCheck& c : sp.permutation_checks)
    p.permutation_checks.push_back(shifted(c, offset));
  // Appended after the Keccak definition; the witness tables below are pushed in the same order.
  p.chiplet_defs.push_back(sp.chiplet_defs[0]);
  Instance instance;
  instance.num_rows = rows;

  std::vector<ColumnData> main_cols;
  // Keccak columns go first, matching the joined column_layout and the offset given to the SHA-256
  // references.
  for (const ColumnTrace* t : {&k.witness.main, &s.witness.main})
    for (const ColumnData& c : t->columns()) main_cols.push_back(padded(c, rows));
  Sha256Statement out{std::move(p), std::move(instance),
                      WitnessSet{owned_trace(rows, main_cols, "keccak_and_sha256_statement"), {}}};
  out.witness.chiplets.push_back(std::move(k.witness.chiplets[0]));
  out.witness.chiplets.push_back(std::move(s.witness.chiplets[0]));
  return out;
}

}  // namespace zintra::test
