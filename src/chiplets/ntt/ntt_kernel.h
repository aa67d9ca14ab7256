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

// One step of the kernel's flattened constraint program: step i computes node i from operand
// slots. Slots number the program's sources first, then its constants, then its nodes, so a
// step reads a source row, a constant or an earlier node alike through one pointer table.
struct NttProgramStep {
  enum class Op : uint8_t { Add, Mul, Sum } op = Op::Add;
  uint32_t a = 0;  // left operand slot, or the first index into the child list
  uint32_t b = 0;  // right operand slot, or the child count
};

// The NTT chiplet's native kernel. The block path evaluates every constraint of the circuit on
// the engine's rows, four row pairs at a time, and adds the batched sum. Rounds 0 and 1 run
// straight from the packed B32 words of the bit area when every bit source is one of them
// (ntt_direct.h).
class NttKernel final : public ChipletKernel {
 public:
  NttKernel(NttKernelRecord record, const ConstraintAst& ast, const SourceColumnMap& columns);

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
  std::vector<NttProgramStep> program_;
  std::vector<uint32_t> sum_children_;   // operand slots
  std::vector<uint32_t> root_slots_;
  std::vector<uint32_t> program_sources_;  // the source id of each source slot
  std::vector<LaneRow> constants_;         // internal basis, one per constant slot
  uint32_t max_source_ = 0;
};

// The registry's kernel builder for one parameter set: none whenever make_ntt_kernel_record
// gives none or a constraint reads a column the map lacks.
std::unique_ptr<ChipletKernel> ntt_kernel_builder(const NttParams& params,
                                                  const SourceColumnMap& columns,
                                                  std::span<const B128> alphas,
                                                  std::span<const uint64_t> term_offsets);

}  // namespace zintra
