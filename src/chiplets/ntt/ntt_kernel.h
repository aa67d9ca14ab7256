// The NTT kernel's binding: where each constraint group of the NTT circuit starts, the source
// ids of every bit slice and pass-through column the circuit reads, and the kernel record the
// registry's builder makes of them. Any missing column or count mismatch gives no kernel, so
// the table falls back to the generic evaluator.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "chiplets/ntt/layout.h"
#include "chiplets/ntt/wiring.h"
#include "chiplets/registry.h"
#include "field/b128.h"
#include "sumcheck/kernel.h"
#include "sumcheck/lane_row.h"

namespace zintra {

using NttIdList = std::vector<uint64_t>;

// Source ids of one modular-addition block, each list bit 0 first.
struct AddModIds {
  NttIdList raw_sum;
  NttIdList raw_carries;
  NttIdList wrapped_sum;
  NttIdList wrapped_carries;
  NttIdList check_result;
  NttIdList check_borrows;
  uint64_t wrap = 0;
};

// Source ids of every bit slice of the circuit, bit 0 first.
struct NttColumnBinding {
  NttIdList lhs_bits;
  NttIdList rhs_bits;
  NttIdList factor_bits;
  NttIdList mul_in_bits;
  NttIdList addend_bits;
  NttIdList sum_bits;
  NttIdList diff_bits;
  NttIdList quotient_bits;
  NttIdList remainder_bits;
  NttIdList product_bits;
  AddModIds sum_mod;
  AddModIds diff_mod;
  NttIdList diff_check_result;
  NttIdList diff_check_borrows;
  NttIdList pp0_bits;
  std::vector<NttIdList> mul_sums;
  std::vector<NttIdList> mul_carries;
  NttIdList qmul_bits;
  std::vector<NttIdList> qmul_sums;
  std::vector<NttIdList> qmul_carries;
  NttIdList reduce_carries;
  NttIdList rem_check_result;
  NttIdList rem_check_borrows;
  NttIdList spare_bits;
};

using NttGroupEnds = std::array<uint64_t, 8>;

// Entry g: the first constraint after group g (entry 7 is the constraint count).
NttGroupEnds ntt_term_offsets(const NttLayout& layout, uint32_t q);

// Current-row source ids of columns first .. first + count - 1; none when one is missing.
std::optional<NttIdList> resolve_column_range(const SourceColumnMap& columns, uint64_t first,
                                           uint64_t count);
// The same for the half-open column range [first, end).
std::optional<NttIdList> resolve_column_range(const SourceColumnMap& columns,
                                           std::pair<uint64_t, uint64_t> range);

std::optional<NttColumnBinding> bind_ntt_columns(const SourceColumnMap& columns,
                                                 const NttLayout& layout);

// value_in1, value_in2, value_out1, value_out2, twiddle, value_in2 at the next row, inverse,
// mac, sign, scale_zero, term_hold; for m > 0 then mac_continue, mac_acc, mac_acc at the next
// row, out_select and out_accumulate. None when a column is missing.
std::optional<NttIdList> ntt_column_map(const SourceColumnMap& columns, const NttLayout& layout);

// Walks every id of a binding: the single lists in field order, each modular-addition block's
// six lists then its wrap id, the nested lists flattened.
class BindingIdChain {
 public:
  explicit BindingIdChain(const NttColumnBinding& binding);
  const std::vector<std::span<const uint64_t>>& slices() const { return slices_; }

 private:
  friend std::optional<uint64_t> chain_column_ids(BindingIdChain& chain);
  std::vector<std::span<const uint64_t>> slices_;
  size_t slice_ = 0;
  size_t pos_ = 0;
};

// The chain's next id, or none at its end.
std::optional<uint64_t> chain_column_ids(BindingIdChain& chain);

// The kernel record: everything the rounds read, computed once at build.
struct NttKernelRecord {
  std::vector<uint64_t> q_bit_positions;
  NttColumnBinding binding;
  NttIdList column_map;
  std::vector<LaneRow> bit_weight_lanes;
  std::vector<B128> bit_weights;
  std::vector<LaneRow> alpha_lanes;
  std::vector<B128> alphas;
  std::vector<std::pair<uint64_t, B128>> mux_terms;
  std::vector<uint32_t> source_ids;
  uint64_t mac_outputs = 0;
  NttGroupEnds group_ends{};
  TermRange term_range;
  uint32_t q = 0;
};

// The record for a table of these parameters: none when the chiplet does not build, the
// coefficients do not number the constraint count, the term offsets are not longer than it,
// a column is missing or an id does not fit in 32 bits.
std::optional<NttKernelRecord> make_ntt_kernel_record(const NttParams& params,
                                                      const SourceColumnMap& columns,
                                                      std::span<const B128> alphas,
                                                      std::span<const uint64_t> term_offsets);

// The lists of a modular-addition block, by their roles in the gadget.
template <class E>
struct AddModLists {
  std::span<const E> sum_bits, sum_carries, check_bits, check_carries, range_bits, range_borrows;
  const E* wrap = nullptr;
};

// Every list of the binding as values of one kind.
template <class E>
struct BindingLists {
  std::span<const E> lhs, rhs, factor, mul_in, addend, sum, diff, quotient, remainder, product;
  std::span<const E> diff_check_result, diff_check_borrows, pp0;
  std::vector<std::span<const E>> mul_sums, mul_carries;
  std::span<const E> qmul_bits;
  std::vector<std::span<const E>> qmul_sums, qmul_carries;
  std::span<const E> reduce_carries, rem_check_result, rem_check_borrows, spare;
  AddModLists<E> sum_mod, diff_mod;
};

// Rows of one modular-addition block at one point: the wrap row and one buffer per id list,
// in the order sum_bits, sum_carries, check_bits, check_carries, range_bits, range_borrows.
// The buffers are sized once to their lists and refilled at every point.
struct AddModScratch {
  LaneRow wrap{};
  std::vector<LaneRow> sum_bits, sum_carries, check_bits, check_carries, range_bits, range_borrows;

  AddModScratch() = default;
  explicit AddModScratch(const AddModIds& ids);
  // The rows at point 0 (even rows), at point 1 (odd rows), or from the folded rows.
  void load_point0(const AddModIds& ids, std::span<const PairRow> pairs);
  void load_point1(const AddModIds& ids, std::span<const PairRow> pairs);
  void gather(const AddModIds& ids, const KernelRoundState& rows);
  AddModLists<LaneRow> lists() const;

 private:
  template <class Row>
  void load(const AddModIds& ids, Row&& row);
};

// Refills the first min(lists, ids) buffers from the folded rows, inner list by inner list.
void gather_row_lists(std::vector<std::vector<LaneRow>>& lists, const std::vector<NttIdList>& ids,
                      const KernelRoundState& rows);

// The kernel's round state: the folded rows of its sources, and per point one buffer of rows
// per binding list (nested lists one buffer per inner list), the two modular-addition blocks
// and the column map's rows; then the constraint values, the multiplexer rows and the views
// the evaluators read. Made once per worker and round; never moved.
class NttKernelRoundState final : public KernelRoundState {
 public:
  explicit NttKernelRoundState(const NttKernelRecord& k);
  NttKernelRoundState(const NttKernelRoundState&) = delete;
  NttKernelRoundState& operator=(const NttKernelRoundState&) = delete;

  std::vector<LaneRow> lhs_bits, rhs_bits, factor_bits, mul_in_bits, addend_bits, sum_bits,
      diff_bits, quotient_bits, remainder_bits, product_bits;
  AddModScratch sum_mod, diff_mod;
  std::vector<LaneRow> diff_check_result, diff_check_borrows, pp0_bits;
  std::vector<std::vector<LaneRow>> mul_sums, mul_carries;
  std::vector<LaneRow> qmul_bits;
  std::vector<std::vector<LaneRow>> qmul_sums, qmul_carries;
  std::vector<LaneRow> reduce_carries, rem_check_result, rem_check_borrows, spare_bits;
  std::vector<LaneRow> map_rows;

  std::vector<LaneRow> values;    // one per constraint
  std::vector<LaneRow> mux_rows;  // rhs + remainder, rhs + diff per bit
  BindingLists<LaneRow> lists;    // views of the buffers above
};

// Groups 0 to 4, the ungated halves of group 5 and group 7: their constraint values into
// values[i].
void ntt_group_evaluator(const NttKernelRecord& k, const BindingLists<LaneRow>& lists,
                         std::span<LaneRow> values);
// The mode-gated halves of group 5, coefficients included: mode times the sum over bits l of
// alpha_j (rhs_l + remainder_l) + alpha_(j+1) (rhs_l + diff_l), j = group_ends[4] + 2 l.
LaneRow ntt_mux_evaluator(const NttKernelRecord& k, const BindingLists<LaneRow>& lists,
                          const LaneRow& mode, std::span<LaneRow> mux_rows);
// Group 6 from the six packed registers (lhs, rhs, factor, sum, diff, remainder) and the map
// rows: its constraint values into values[i].
void ntt_wiring_evaluator(const NttKernelRecord& k, std::span<const LaneRow, 6> packed,
                          std::span<const LaneRow> map_rows, std::span<LaneRow> values);

// The NTT chiplet's native kernel. The block path evaluates every constraint of the circuit on
// the engine's rows, four row pairs at a time, group by group, and adds the batched sum.
// Rounds 0 and 1 run straight from the packed B32 words of the bit area when every bit source
// is one of them (ntt_direct.h).
class NttKernel final : public ChipletKernel {
 public:
  explicit NttKernel(NttKernelRecord record);

  void evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                      uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                      KernelRoundState& state) const override;
  TermRange covered_term_indices() const override { return record_.term_range; }
  std::span<const uint32_t> source_indices() const override { return record_.source_ids; }
  std::unique_ptr<KernelRoundState> new_round_state() const override;
  bool supports_direct_round(uint64_t mode, std::span<const SourceState> sources) const override;
  void direct_round(uint64_t mode, std::span<const SourceState> sources,
                    const SourceState& eq_source, std::span<const B128> tensor, uint64_t num_pairs,
                    std::span<const B128> points, uint64_t parallelism, std::span<B128> acc,
                    uint64_t num_points) const override;

  const NttKernelRecord& record() const { return record_; }

 private:
  NttKernelRecord record_;
};

// The registry's kernel builder for one parameter set: none whenever make_ntt_kernel_record
// gives none or a constraint reads a column the map lacks.
std::unique_ptr<ChipletKernel> ntt_kernel_builder(const NttParams& params,
                                                  const SourceColumnMap& columns,
                                                  std::span<const B128> alphas,
                                                  std::span<const uint64_t> term_offsets);

}  // namespace zintra
