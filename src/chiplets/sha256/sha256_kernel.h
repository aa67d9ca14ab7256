// Sha256Kernel: the native evaluator of all 480R + 40 constraints of the SHA-256 chiplet (R
// rounds per row). The block path evaluates them on the engine's values four row pairs at a
// time in any round (sha256_composite); round 0 reads the committed bit-packed words 64 row
// pairs at a time as bit masks, where every term is a product of at most two GF(2)-linear
// forms and only the 40 block terms over whole words need field products.
//
// Every word of the chiplet is a table of 32 entries, bit i (least significant first) at entry
// i. While the builder fills the tables they hold working-source ids; the constructor turns
// them into positions in the kernel's ascending source list, which index the round state's rows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chiplets/registry.h"
#include "field/b128.h"
#include "statement/col_range.h"
#include "sumcheck/kernel.h"

namespace zintra {

using Sha256WordTable = std::array<uint32_t, 32>;

// The 29 word tables of one round of a row, in this order: a .. h (0 .. 7); the schedule
// operands L[j + 14], L[j + 9], L[j + 1], L[j] (8 .. 11); the ten carry words (12 .. 21); the
// round constant (22); ch, maj (23, 24); new_a, new_e (25, 26); the round's schedule word L[j]
// (27); new_w (28).
struct Sha256RoundTables {
  std::array<Sha256WordTable, 29> t{};
};

namespace sha256_table {
inline constexpr unsigned A = 0, D = 3, E = 4, H = 7;
inline constexpr unsigned W2 = 8, W7 = 9, W15 = 10, W16 = 11;
inline constexpr unsigned CARRY = 12;  // + addition 0 .. 9
inline constexpr unsigned K = 22, CH = 23, MAJ = 24, NEW_A = 25, NEW_E = 26, W = 27, NEW_W = 28;
}  // namespace sha256_table

// What the builder resolves, as working-source ids.
struct Sha256KernelTables {
  std::array<std::array<uint32_t, 16>, 2> msg_tables{};  // M0 next-row message i, M1 src_i
  // W0 next-row state_in k, W1 state_out k, W2 next-row state_out k, W3 the final word k.
  std::array<std::array<uint32_t, 8>, 4> word_tables{};
  std::vector<Sha256RoundTables> round_tables;  // R, in round order
  uint32_t p = 0;                               // block_not_last
  uint32_t q = 0;                               // block_last
};

class Sha256Kernel final : public ChipletKernel {
 public:
  // ids: the resolved tables; alphas: the 480R + 40 batching coefficients in constraint order;
  // covered: the eq terms they address.
  Sha256Kernel(Sha256KernelTables ids, std::vector<B128> alphas, TermRange covered);

  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override;
  // Part j < R: the 480 terms of round slot j; part R: the 40 block terms.
  uint64_t round_parts() const override { return tables_.round_tables.size() + 1; }
  std::span<const uint32_t> part_sources(uint64_t j, bool fresh) const override;
  void evaluate_round_parts(uint64_t first, uint64_t last, std::span<const PairRow> pairs,
                            std::span<const LaneRow> points, uint64_t num_points,
                            std::span<LaneRow> out, uint64_t skip,
                            KernelRoundState& state) const override;
  TermRange covered_term_indices() const override { return covered_; }
  std::span<const uint32_t> source_indices() const override { return sources_; }
  std::unique_ptr<KernelRoundState> new_round_state() const override;
  bool supports_direct_round(uint64_t mode, std::span<const SourceState> sources) const override;
  void direct_round(uint64_t mode, std::span<const SourceState> sources,
                    const SourceState& eq_source, std::span<const B128> tensor, uint64_t num_pairs,
                    std::span<const B128> points, uint64_t parallelism, std::span<B128> acc,
                    uint64_t num_points) const override;

  // The tables with positions into source_indices().
  const Sha256KernelTables& tables() const { return tables_; }
  // The tables with working-source ids, as the builder resolved them.
  const Sha256KernelTables& id_tables() const { return id_tables_; }
  std::span<const B128> alphas() const { return alphas_; }
  std::span<const LaneRow> coeffs() const { return coeffs_; }
  const LaneRow& base() const { return base_; }
  // The positions part j reads, ascending, and those of them part j - 1 does not read.
  std::span<const uint32_t> part_positions(uint64_t j) const;
  std::span<const uint32_t> part_new_positions(uint64_t j) const;
  // For tests that weight the terms differently: coefficient row r for every r.
  void set_coeffs(std::vector<LaneRow> coeffs, const LaneRow& base);

 private:
  LaneRow base_{};
  Sha256KernelTables tables_;
  Sha256KernelTables id_tables_;
  TermRange covered_;
  std::vector<LaneRow> coeffs_;
  std::vector<B128> alphas_;
  std::vector<uint32_t> sources_;
  std::vector<std::vector<uint32_t>> part_positions_;
  std::vector<std::vector<uint32_t>> part_new_positions_;
  std::vector<std::vector<uint32_t>> part_ids_, part_new_ids_;  // the same as source ids
};

// Scratch of one block evaluation: the round's 32-row blocks and its term values.
struct Sha256Scratch;

// The block path's round state: the rows of the kernel's sources plus the composite's scratch.
struct Sha256RoundState final : KernelRoundState {
  explicit Sha256RoundState(std::span<const uint32_t> ids);
  ~Sha256RoundState() override;
  std::unique_ptr<Sha256Scratch> scratch;
};

// Lane-wise sum over the covered terms of coefficient times term value, on `rows` (one per
// listed source), starting from the kernel's base lanes.
LaneRow sha256_composite(const Sha256Kernel& kernel, std::span<const LaneRow> rows,
                         Sha256Scratch& scratch);

// The same sum on the upper rows of the block's pairs (one per working source), at point 1.
LaneRow sha256_composite_hi(const Sha256Kernel& kernel, std::span<const PairRow> pairs,
                            Sha256Scratch& scratch);

// The share of part `part` (see round_parts) of the sum on `rows`, and on the lower (point 0)
// or upper (point 1) rows of the block's pairs.
LaneRow sha256_composite_part(const Sha256Kernel& kernel, std::span<const LaneRow> rows,
                              uint64_t part, Sha256Scratch& scratch);
LaneRow sha256_composite_pair_part(const Sha256Kernel& kernel, std::span<const PairRow> pairs,
                                   bool upper, uint64_t part, Sha256Scratch& scratch);

// out[k] = rows[table[k]] for k < 32; a position past the rows aborts.
void gather_rows32(std::span<const LaneRow> rows, const Sha256WordTable& table, LaneRow* out);

// The builder of the SHA-256 entry for R rounds per row: none when the chiplet cannot be
// built, the coefficients are not 480R + 40, the term offsets are not more than the
// coefficients, a column is missing from the map or an id does not fit in 32 bits.
std::unique_ptr<ChipletKernel> sha256_kernel_builder(uint64_t rounds_per_row,
                                                     const SourceColumnMap& columns,
                                                     std::span<const B128> alphas,
                                                     std::span<const uint64_t> term_offsets);

// The source ids of the 32 bit columns of word w of a packed group (current row), or none
// when one is missing or does not fit in 32 bits.
std::optional<Sha256WordTable> resolve_word_bits(const SourceColumnMap& columns,
                                                 const Packed& packed, uint64_t w);
// out[i] = the source of column i of the range at the next row, i < out.size(); false at the
// first miss or an id past 32 bits.
bool resolve_column_run(const SourceColumnMap& columns, const ColRange& range,
                        std::span<uint32_t> out);

// Round-0 masks of one kernel position for chunk `chunk`: bit p of the first is its value on
// row 128 chunk + 2p, of the second that value plus the one on row 128 chunk + 2p + 1 (rows
// wrap at the column's length).
std::pair<uint64_t, uint64_t> extract_word_bit_pairs(const Sha256Kernel& kernel,
                                                     std::span<const SourceState> sources,
                                                     uint64_t position, uint64_t chunk);

}  // namespace zintra
