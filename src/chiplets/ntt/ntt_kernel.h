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

using IdList = std::vector<uint64_t>;

// Source ids of one modular-addition block, each list bit 0 first.
struct AddModIds {
  IdList raw_sum;
  IdList raw_carries;
  IdList wrapped_sum;
  IdList wrapped_carries;
  IdList check_result;
  IdList check_borrows;
  uint64_t wrap = 0;
};

// Source ids of every bit slice of the circuit, bit 0 first.
struct NttColumnBinding {
  IdList lhs_bits;
  IdList rhs_bits;
  IdList factor_bits;
  IdList mul_in_bits;
  IdList addend_bits;
  IdList sum_bits;
  IdList diff_bits;
  IdList quotient_bits;
  IdList remainder_bits;
  IdList product_bits;
  AddModIds sum_mod;
  AddModIds diff_mod;
  IdList diff_check_result;
  IdList diff_check_borrows;
  IdList pp0_bits;
  std::vector<IdList> mul_sums;
  std::vector<IdList> mul_carries;
  IdList qmul_bits;
  std::vector<IdList> qmul_sums;
  std::vector<IdList> qmul_carries;
  IdList reduce_carries;
  IdList rem_check_result;
  IdList rem_check_borrows;
  IdList spare_bits;
};

using NttGroupEnds = std::array<uint64_t, 8>;

// Entry g: the first constraint after group g (entry 7 is the constraint count).
NttGroupEnds ntt_term_offsets(const NttLayout& layout, uint32_t q);

// Current-row source ids of columns first .. first + count - 1; none when one is missing.
std::optional<IdList> resolve_column_range(const SourceColumnMap& columns, uint64_t first,
                                           uint64_t count);
// The same for the half-open column range [first, end).
std::optional<IdList> resolve_column_range(const SourceColumnMap& columns,
                                           std::pair<uint64_t, uint64_t> range);

std::optional<NttColumnBinding> bind_ntt_columns(const SourceColumnMap& columns,
                                                 const NttLayout& layout);

// value_in1, value_in2, value_out1, value_out2, twiddle, value_in2 at the next row, inverse,
// mac, sign, scale_zero, term_hold; for m > 0 then mac_continue, mac_acc, mac_acc at the next
// row, out_select and out_accumulate. None when a column is missing.
std::optional<IdList> ntt_column_map(const SourceColumnMap& columns, const NttLayout& layout);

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
  IdList column_map;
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

}  // namespace zintra
