/*
 * Evaluates the bit-level constraints of the arithmetic circuit natively, as one
 * coefficient-weighted sum per evaluation point. int_arith_kernel_builder maps the chiplet's bit
 * and flag columns to source ids and cuts out the matching coefficients; the constructor then
 * reorders these by operation, so that each flag multiplies a single dot product. evaluate_round
 * reads or interpolates the source rows, forms the terms in that same grouped order and adds the
 * total to the output. The terms must stay equal to the polynomials in build_arithmetic_circuit,
 * root for root. Scratch rows live in a round state obtained from new_round_state.
 */
#include "chiplets/arith/arith_kernel.h"

#include <algorithm>
#include <string>

#include "chiplets/arith/arith_chiplet.h"
#include "chiplets/selection.h"
#include "core/abort.h"

namespace zintra {
namespace {

constexpr std::string_view INDEX_ABORT = "integer arithmetic kernel index out of range";

// Term groups, one per flag in operation order: [GROUP_START[g] n, GROUP_START[g + 1] n).
constexpr uint64_t GROUP_START[7] = {0, 4, 8, 9, 10, 11, 13};

void check_length(const std::vector<uint64_t>& list, uint64_t n) {
  if (list.size() != n) {
    abort_with("IntArithKernel: bit source list length " + std::to_string(list.size()) +
               " != bit width (" + std::to_string(n) + ")");
  }
}

}  // namespace

IntArithKernel::IntArithKernel(uint64_t bit_width, std::vector<uint64_t> a_bit_sources,
                               std::vector<uint64_t> b_bit_sources,
                               std::vector<uint64_t> res_bit_sources,
                               std::vector<uint64_t> carry_bit_sources,
                               const std::array<uint64_t, 6>& flag_sources,
                               std::vector<B128> alphas, uint64_t lo, uint64_t hi)
    : a_bit_sources_(std::move(a_bit_sources)),
      b_bit_sources_(std::move(b_bit_sources)),
      res_bit_sources_(std::move(res_bit_sources)),
      carry_bit_sources_(std::move(carry_bit_sources)),
      bit_width_(bit_width),
      flag_sources_(flag_sources),
      term_range_{lo, hi} {
  const uint64_t n = bit_width;
  // The upper bound protects the fixed arrays of IntArithRoundState, which have room for 64 bits.
  check(n >= 1 && n <= INT_ARITH_MAX_BITS, INDEX_ABORT);
  check_length(a_bit_sources_, n);
  check_length(b_bit_sources_, n);
  check_length(res_bit_sources_, n);
  check_length(carry_bit_sources_, n);
  if (alphas.size() != 13 * n + 1) {
    abort_with("IntArithKernel: alpha length " + std::to_string(alphas.size()) + " != 13n+1 (" +
               std::to_string(13 * n + 1) + ")");
  }
  alpha_lanes_.reserve(alphas.size());
  for (const B128& a : alphas) alpha_lanes_.push_back(LaneRow::broadcast(a));
  // Grouped order: add (4n), sub (4n, after the borrow-in root's unused coefficient), and,
  // xor and not (n each, interleaved in root order), less-than (borrows, then result bits).
  grouped_alphas_.reserve(13 * n);
  for (uint64_t j = 0; j < 4 * n; ++j) grouped_alphas_.push_back(alpha_lanes_[j]);
  // For n = 32 the add roots use coefficients 0 to 127, the borrow-in root holds 128, and the sub
  // roots start at 129.
  for (uint64_t j = 0; j < 4 * n; ++j) grouped_alphas_.push_back(alpha_lanes_[4 * n + 1 + j]);
  // Undoes the interleaving by bit: for n = 32, xor (k = 1) at bit 5 takes coefficient 257 + 15 +
  // 1 = 273 and lands at grouped position 288 + 5 = 293.
  for (uint64_t k = 0; k < 3; ++k)
    for (uint64_t i = 0; i < n; ++i) grouped_alphas_.push_back(alpha_lanes_[8 * n + 1 + 3 * i + k]);
  for (uint64_t j = 0; j < 2 * n; ++j) grouped_alphas_.push_back(alpha_lanes_[11 * n + 1 + j]);

  std::vector<uint64_t> ids;
  ids.reserve(4 * n + 6);
  for (const auto* list :
       {&a_bit_sources_, &b_bit_sources_, &res_bit_sources_, &carry_bit_sources_}) {
    ids.insert(ids.end(), list->begin(), list->end());
  }
  ids.insert(ids.end(), flag_sources_.begin(), flag_sources_.end());
  // Sorted order lets evaluate_round bound every id by testing the last one alone.
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(ids));
  check(sorted.has_value(), INDEX_ABORT);
  source_ids_ = std::move(*sorted);
}

// The state is built from this kernel's own ids, which evaluate_round relies on when it looks up
// positions.
std::unique_ptr<KernelRoundState> IntArithKernel::new_round_state() const {
  return std::make_unique<IntArithRoundState>(source_ids_);
}

void IntArithKernel::evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                                    uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                                    KernelRoundState& state) const {
  IntArithRoundState& st = kernel_state_as<IntArithRoundState>(state, "ki01");
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  // Points below skip are left untouched in out, and an empty range returns before the state's
  // rows are examined.
  if (skip >= end) return;
  const uint64_t n = bit_width_;
  // Every id is at most the last one; checked once so the reads below need no test.
  const uint32_t last = source_ids_.back();
  check(last < pairs.size(), INDEX_ABORT);
  check(st.rows.size() == source_ids_.size() && last < st.positions.size(), INDEX_ABORT);
  const LaneRow one = LaneRow::broadcast(B128::one());
  // The interpolated rows build on the previous point's, so the folds start at point 2 even
  // when the first point asked for is later.
  for (uint64_t k = std::min<uint64_t>(skip, 2); k < end; ++k) {
    if (k >= 2) fold_kernel_rows(st, source_ids_, pairs, points, k);
    if (k < skip) continue;
    // Points 0 and 1 are the two halves of each pair and need no folding; later points come from
    // the folded rows, which are packed by position and not by source id.
    auto row = [&](uint64_t s) -> const LaneRow& {
      if (k == 0) return pairs[s].lo;
      if (k == 1) return pairs[s].hi;
      return st.rows[st.positions[s]];
    };
    for (uint64_t i = 0; i < n; ++i) {
      st.a[i] = row(a_bit_sources_[i]);
      st.b[i] = row(b_bit_sources_[i]);
      st.r[i] = row(res_bit_sources_[i]);
      st.w[i] = row(carry_bit_sources_[i]);
    }
    for (unsigned g = 0; g < 6; ++g) st.flags[g] = row(flag_sources_[g]);
    st.cin[0] = LaneRow{};
    // The top carry w[n - 1] enters no further bit; it appears in its own bit's terms and in the
    // less-than result.
    for (uint64_t i = 1; i < n; ++i) st.cin[i] = st.w[i - 1];

    LaneRow* t = st.terms;
    LaneRow* add = t;
    LaneRow* sub = t + 4 * n;
    LaneRow* bit_and = t + 8 * n;
    LaneRow* bit_xor = t + 9 * n;
    LaneRow* bit_not = t + 10 * n;
    LaneRow* lt = t + 11 * n;
    for (uint64_t i = 0; i < n; ++i) {
      const LaneRow &a = st.a[i], &b = st.b[i], &r = st.r[i], &w = st.w[i], &c = st.cin[i];
      // Interpolated rows need not hold bits, so the terms are evaluated as full field
      // polynomials; r * r + r cannot be taken as zero here.
      const LaneRow rr = mul4(r, r) + r;
      const LaneRow ww = mul4(w, w) + w;
      const LaneRow ab = mul4(a, b);
      const LaneRow sum = r + a + b + c;
      const LaneRow carry = w + ab + mul4(a, c) + mul4(b, c);
      // Adding b and c to the carry polynomial turns it into the circuit's borrow polynomial, w +
      // b + ab + c + ac + bc, with no further multiplication.
      const LaneRow borrow = carry + b + c;
      add[4 * i] = rr;
      add[4 * i + 1] = ww;
      add[4 * i + 2] = sum;
      add[4 * i + 3] = carry;
      sub[4 * i] = rr;
      sub[4 * i + 1] = ww;
      sub[4 * i + 2] = sum;
      sub[4 * i + 3] = borrow;
      bit_and[i] = r + ab;
      bit_xor[i] = r + a + b;
      bit_not[i] = one + r + a;
      lt[i] = borrow;
      lt[n + i] = r;
    }
    // Must follow the loop, which has just stored plain r[0] in this slot; the circuit's root for
    // bit 0 compares it with the final borrow.
    lt[n] = st.r[0] + st.w[n - 1];

    LaneRow total{};
    // Factoring out the flag costs one multiplication by it per group instead of one per term. For
    // n = 32 the less-than group starts at 352 and spans 64 terms, matching the lt pointer above.
    for (unsigned g = 0; g < 6; ++g) {
      const uint64_t first = GROUP_START[g] * n, count = (GROUP_START[g + 1] - GROUP_START[g]) * n;
      const LaneRow s = dot4_n(grouped_alphas_.data() + first, t + first, count);
      mul_add4(total, st.flags[g], s);
    }
    // Accumulates, so whatever the caller already holds in out[k] is kept.
    out[k] += total;
  }
}

std::unique_ptr<ChipletKernel> int_arith_kernel_builder(uint64_t bit_width,
                                                        const SourceColumnMap& columns,
                                                        std::span<const B128> alphas,
                                                        std::span<const uint64_t> term_offsets) {
  Result<IntArithmeticLayout> layout = IntArithmeticLayout::compute(bit_width, 1, 1);
  if (!layout.ok()) return nullptr;
  const IntArithColumns& col = layout.value().columns;
  const uint64_t n = col.bit_width;
  // Narrowing an id past 32 bits would alias another source.
  auto find = [&](uint64_t column) -> std::optional<uint64_t> {
    std::optional<uint64_t> id = columns.find(column, false);
    // Treating an oversized id as missing makes the builder return null, where the constructor
    // would abort on an id it cannot narrow.
    if (id && *id >= (uint64_t{1} << 32)) return std::nullopt;
    return id;
  };
  std::vector<uint64_t> a, b, r, w;
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<uint64_t> ids[4] = {find(col.a_bits + i), find(col.b_bits + i),
                                            find(col.res_bits + i), find(col.carry_bits + i)};
    for (const auto& id : ids)
      if (!id) return nullptr;
    a.push_back(*ids[0]);
    b.push_back(*ids[1]);
    r.push_back(*ids[2]);
    w.push_back(*ids[3]);
  }
  std::array<uint64_t, 6> flags{};
  for (uint64_t g = 0; g < 6; ++g) {
    const std::optional<uint64_t> id = find(col.op_flags + g);
    if (!id) return nullptr;
    flags[g] = *id;
  }
  const uint64_t covered = int_arith_kernel_roots(n), first = INT_ARITH_LEADING_ROOTS;
  // The offsets need one more entry than the coefficients because the end of the run is read as
  // well. For n = 32 the run is roots 27 to 443, so 444 coefficients and 445 offsets are required.
  if (alphas.size() < first + covered || term_offsets.size() <= first + covered) return nullptr;
  std::vector<B128> coefficients(alphas.begin() + first, alphas.begin() + first + covered);
  return std::make_unique<IntArithKernel>(n, std::move(a), std::move(b), std::move(r), std::move(w),
                                          flags, std::move(coefficients), term_offsets[first],
                                          term_offsets[first + covered]);
}

}  // namespace zintra
