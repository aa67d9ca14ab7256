/*
 * Binds the NTT chiplet's constraint system to the source columns of a sumcheck and evaluates the
 * alpha-weighted sum of its constraints at the round points. Building runs from the layout to
 * lists of source ids, then to a record holding those ids, the coefficients and the term-group
 * ends, and finally to a kernel that owns the record. In an ordinary round the state's row buffers
 * are filled from the ids and the evaluators read them through views set up once, so the buffers
 * must not be reallocated afterwards. Rounds 0 and 1 can instead go through a job description
 * handed to the chunk bodies, once the source tags have been found suitable. Term indices follow
 * one fixed order, which the coefficients, the group ends and every evaluator share.
 */
#include "chiplets/ntt/ntt_kernel.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>

#include "chiplets/ntt/ntt_chiplet.h"
#include "chiplets/ntt/ntt_direct.h"
#include "chiplets/ntt/ntt_terms.h"
#include "chiplets/selection.h"
#include "core/abort.h"
#include "field/basis.h"
#include "multilinear/eq_table.h"

namespace zintra {
namespace {

// Adds up the widths, 0 for no ranges; ntt_term_offsets uses it to count the terms that grow with
// the partial sums of the two multiplications.
uint64_t width_sum(const std::vector<BitRange>& ranges) {
  uint64_t s = 0;
  for (const BitRange& r : ranges) s += r.width;
  return s;
}

// Keeps one id list per range, in the order of the ranges. A single unresolved column discards the
// whole result, so a caller never sees a partly filled set.
std::optional<std::vector<NttIdList>> resolve_slices(const SourceColumnMap& columns,
                                                  const std::vector<BitRange>& ranges) {
  std::vector<NttIdList> out;
  out.reserve(ranges.size());
  for (const BitRange& r : ranges) {
    std::optional<NttIdList> ids = resolve_column_range(columns, r.first, r.width);
    if (!ids) return std::nullopt;
    out.push_back(std::move(*ids));
  }
  return out;
}

// Resolves the six lists and the wrap bit of one modular addition. The widths are used by
// position: entries 0 to 3 size the raw sum, raw carries, wrapped sum and wrapped carries in that
// order, and entries 0 and 1 are used again for the check result and its borrows.
std::optional<AddModIds> resolve_add_mod(const SourceColumnMap& columns, const AddModColumns& b,
                                         const std::array<uint64_t, 4>& widths) {
  AddModIds out;
  const std::pair<uint64_t, NttIdList*> firsts[4] = {{b.raw_sum, &out.raw_sum},
                                                  {b.raw_carries, &out.raw_carries},
                                                  {b.wrapped_sum, &out.wrapped_sum},
                                                  {b.wrapped_carries, &out.wrapped_carries}};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<NttIdList> ids = resolve_column_range(columns, firsts[i].first, widths[i]);
    if (!ids) return std::nullopt;
    *firsts[i].second = std::move(*ids);
  }
  // The wrap is a single column, so it is looked up directly and kept as a bare id; walkers of the
  // binding have to visit it apart from the lists.
  const std::optional<uint64_t> wrap = columns.find(b.wrap, false);
  if (!wrap) return std::nullopt;
  out.wrap = *wrap;
  std::optional<NttIdList> check = resolve_column_range(columns, b.check_result, widths[0]);
  if (!check) return std::nullopt;
  out.check_result = std::move(*check);
  std::optional<NttIdList> borrows = resolve_column_range(columns, b.check_borrows, widths[1]);
  if (!borrows) return std::nullopt;
  out.check_borrows = std::move(*borrows);
  return out;
}

}  // namespace

// Returns the running end of each of the eight term groups: term i lies in group g when e[g - 1]
// <= i < e[g], with 0 as the start of group 0. For w = 32 the first three ends are 422, 844 and
// 974, so groups 0 and 1 have 422 terms each and group 2 has 130. The last end is the total number
// of terms, which record_of demands as the number of alphas.
NttGroupEnds ntt_term_offsets(const NttLayout& layout, uint32_t q) {
  const uint64_t w = layout.w;
  const uint64_t h = layout.mul.operand_width;
  const uint64_t p = layout.mul.result_width;
  const uint64_t bq = layout.qmul.result_width;
  // Group 4 has one term for each set bit of q, so its size depends on the modulus and not only on
  // the layout; q = 13 (binary 1101) adds 3.
  const uint64_t k = static_cast<uint64_t>(std::popcount(q));
  NttGroupEnds e{};
  e[0] = 13 * w + 6;
  e[1] = 26 * w + 12;
  e[2] = 30 * w + 14;
  e[3] = e[2] + w + 2 * h + 4 * (p + width_sum(layout.mul_sums)) - 1;
  e[4] = e[3] + 4 * w + 3 + k + 4 * (p + bq + width_sum(layout.qmul_sums));
  // Two multiplexer terms per bit of the word. record_of and ntt_mux_evaluator both take e[4] as
  // the index of the first one.
  e[5] = e[4] + 2 * w;
  e[6] = e[5] + layout.m + 7;
  // One term per unused bit of the packed words. With 3 words and 70 bits in use that is 96 - 70 =
  // 26. The subtraction is unsigned, so total_bits must not exceed 32 * bit_words.
  e[7] = e[6] + 32 * layout.bit_words - layout.total_bits;
  return e;
}

// Looks up count consecutive columns on the current row, so entry i of the result is the source of
// column first + i. A count of 0 gives an empty list, which differs from the nullopt returned when
// a column has no source.
std::optional<NttIdList> resolve_column_range(const SourceColumnMap& columns, uint64_t first,
                                           uint64_t count) {
  NttIdList out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<uint64_t> id = columns.find(first + i, false);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// Takes the range as half open, [first, second). A range whose end is not past its start yields an
// empty list, where a plain unsigned subtraction would wrap to a huge count.
std::optional<NttIdList> resolve_column_range(const SourceColumnMap& columns,
                                           std::pair<uint64_t, uint64_t> range) {
  return resolve_column_range(columns, range.first,
                              range.second > range.first ? range.second - range.first : 0);
}

// Resolves every bit list the constraints read, all on the current row. The first column without a
// source ends the work with nullopt, so a returned binding is complete and its list lengths match
// the layout's widths.
std::optional<NttColumnBinding> bind_ntt_columns(const SourceColumnMap& columns,
                                                 const NttLayout& layout) {
  const uint64_t w = layout.w;
  NttColumnBinding b;
  const std::pair<uint64_t, NttIdList*> slices[10] = {
      {layout.lhs_bits, &b.lhs_bits},           {layout.rhs_bits, &b.rhs_bits},
      {layout.factor_bits, &b.factor_bits},     {layout.mul_in_bits, &b.mul_in_bits},
      {layout.addend_bits, &b.addend_bits},     {layout.sum_bits, &b.sum_bits},
      {layout.diff_bits, &b.diff_bits},         {layout.quotient_bits, &b.quotient_bits},
      {layout.remainder_bits, &b.remainder_bits}, {layout.product_bits, &b.product_bits}};
  for (size_t i = 0; i < 10; ++i) {
    // The product, last in the table, is as wide as the multiplier's result; the nine lists before
    // it are one word of w bits. Reordering the table would need this index changed with it.
    const uint64_t width = i == 9 ? layout.mul.result_width : w;
    std::optional<NttIdList> ids = resolve_column_range(columns, slices[i].first, width);
    if (!ids) return std::nullopt;
    *slices[i].second = std::move(*ids);
  }
  std::optional<AddModIds> sum_mod = resolve_add_mod(columns, layout.sum_mod, layout.add_widths);
  if (!sum_mod) return std::nullopt;
  b.sum_mod = std::move(*sum_mod);
  std::optional<AddModIds> diff_mod = resolve_add_mod(columns, layout.diff_mod, layout.add_widths);
  if (!diff_mod) return std::nullopt;
  b.diff_mod = std::move(*diff_mod);

  // The two helpers write to their output only after the whole lookup has succeeded, and report
  // failure as false so that the caller can return nullopt.
  auto take = [&](NttIdList& out, uint64_t first, uint64_t width) {
    std::optional<NttIdList> ids = resolve_column_range(columns, first, width);
    if (!ids) return false;
    out = std::move(*ids);
    return true;
  };
  auto take_lists = [&](std::vector<NttIdList>& out, const std::vector<BitRange>& ranges) {
    std::optional<std::vector<NttIdList>> ids = resolve_slices(columns, ranges);
    if (!ids) return false;
    out = std::move(*ids);
    return true;
  };
  if (!take(b.diff_check_result, layout.diff_check_result, w)) return std::nullopt;
  // A borrow list has one entry more than the w result bits it goes with; the same holds for
  // rem_check_borrows below.
  if (!take(b.diff_check_borrows, layout.diff_check_borrows, w + 1)) return std::nullopt;
  if (!take(b.pp0_bits, layout.pp0_bits, layout.mul.operand_width)) return std::nullopt;
  if (!take_lists(b.mul_sums, layout.mul_sums)) return std::nullopt;
  if (!take_lists(b.mul_carries, layout.mul_carries)) return std::nullopt;
  if (!take(b.qmul_bits, layout.qmul_bits, layout.qmul.result_width)) return std::nullopt;
  if (!take_lists(b.qmul_sums, layout.qmul_sums)) return std::nullopt;
  if (!take_lists(b.qmul_carries, layout.qmul_carries)) return std::nullopt;
  if (!take(b.reduce_carries, layout.reduce_carries, layout.qmul.result_width + 1))
    return std::nullopt;
  if (!take(b.rem_check_result, layout.rem_check_result, w)) return std::nullopt;
  if (!take(b.rem_check_borrows, layout.rem_check_borrows, w + 1)) return std::nullopt;
  // Covers the columns from total_bits to the end of the last 32-bit word. Its length equals the
  // size of the last term group in ntt_term_offsets.
  std::optional<NttIdList> spare =
      resolve_column_range(columns, {layout.total_bits, 32 * layout.bit_words});
  if (!spare) return std::nullopt;
  b.spare_bits = std::move(*spare);
  return b;
}

// Resolves the register columns into a list whose positions carry the meaning, since later code
// indexes it by number. Without MAC outputs it has 11 entries. With m outputs entry 11 is
// mac_continue, followed by four runs of m. For m = 2 that is 20 entries: the accumulators at 12
// and 13, their next-row values at 14 and 15, out_select at 16 and 17, out_accumulate at 18 and
// 19.
std::optional<NttIdList> ntt_column_map(const SourceColumnMap& columns, const NttLayout& layout) {
  NttIdList out;
  out.reserve(layout.m == 0 ? 11 : 12 + 4 * layout.m);
  auto add = [&](uint64_t column, bool next_row) {
    const std::optional<uint64_t> id = columns.find(column, next_row);
    if (!id) return false;
    out.push_back(*id);
    return true;
  };
  // Entry 6, the inverse flag, is the multiplexer's mode: evaluate_round reads it as map_rows[6]
  // and the direct path as column_map[6]. Moving an entry here changes what those read. Entry 5 is
  // value_in2 again, but on the next row.
  const std::pair<uint64_t, bool> head[11] = {{layout.value_in1, false},
                                              {layout.value_in2, false},
                                              {layout.value_out1, false},
                                              {layout.value_out2, false},
                                              {layout.twiddle, false},
                                              {layout.value_in2, true},
                                              {layout.flag(FLAG_INVERSE), false},
                                              {layout.flag(FLAG_MAC), false},
                                              {layout.flag(FLAG_SIGN), false},
                                              {layout.flag(FLAG_SCALE_ZERO), false},
                                              {layout.flag(FLAG_TERM_HOLD), false}};
  for (const auto& col : head)
    if (!add(col.first, col.second)) return std::nullopt;
  if (layout.m == 0) return out;
  if (!add(layout.flag(FLAG_MAC_CONTINUE), false)) return std::nullopt;
  const std::pair<const ColRange*, bool> groups[4] = {{&layout.mac_acc, false},
                                                      {&layout.mac_acc, true},
                                                      {&layout.out_select, false},
                                                      {&layout.out_accumulate, false}};
  for (const auto& g : groups)
    for (uint64_t i = 0; i < layout.m; ++i)
      if (!add(g.first->at(i), g.second)) return std::nullopt;
  return out;
}

// Collects views of the binding's lists without copying an id, and views each wrap as a list of
// length one. The binding therefore has to stay in place and unchanged while the chain is in use.
// The modular-addition blocks come right after the first ten lists here, whereas walk_binding_ids
// takes them last, so positions in the two walks do not correspond.
BindingIdChain::BindingIdChain(const NttColumnBinding& b) {
  auto add = [&](const NttIdList& l) { slices_.emplace_back(l); };
  auto add_mod = [&](const AddModIds& a) {
    for (const NttIdList* l : {&a.raw_sum, &a.raw_carries, &a.wrapped_sum, &a.wrapped_carries,
                            &a.check_result, &a.check_borrows})
      add(*l);
    slices_.emplace_back(&a.wrap, 1);
  };
  auto add_lists = [&](const std::vector<NttIdList>& ls) {
    for (const NttIdList& l : ls) add(l);
  };
  for (const NttIdList* l : {&b.lhs_bits, &b.rhs_bits, &b.factor_bits, &b.mul_in_bits,
                          &b.addend_bits, &b.sum_bits, &b.diff_bits, &b.quotient_bits,
                          &b.remainder_bits, &b.product_bits})
    add(*l);
  add_mod(b.sum_mod);
  add_mod(b.diff_mod);
  add(b.diff_check_result);
  add(b.diff_check_borrows);
  add(b.pp0_bits);
  add_lists(b.mul_sums);
  add_lists(b.mul_carries);
  add(b.qmul_bits);
  add_lists(b.qmul_sums);
  add_lists(b.qmul_carries);
  for (const NttIdList* l : {&b.reduce_carries, &b.rem_check_result, &b.rem_check_borrows,
                          &b.spare_bits})
    add(*l);
}

// Hands out the next id on each call, resuming from the slice and position kept in the chain. The
// loop steps over empty slices, and once the last slice is used up each further call returns
// nullopt again.
std::optional<uint64_t> chain_column_ids(BindingIdChain& chain) {
  while (chain.slice_ < chain.slices_.size()) {
    const std::span<const uint64_t> s = chain.slices_[chain.slice_];
    if (chain.pos_ < s.size()) return s[chain.pos_++];
    ++chain.slice_;
    chain.pos_ = 0;
  }
  return std::nullopt;
}

namespace {

// The record of a built chiplet of these parameters.
std::optional<NttKernelRecord> record_of(const NttParams& params, const NttChiplet& chip,
                                         const SourceColumnMap& columns,
                                         std::span<const B128> alphas,
                                         std::span<const uint64_t> term_offsets) {
  const NttLayout& layout = chip.layout;
  const NttGroupEnds ends = ntt_term_offsets(layout, params.q);
  const uint64_t n = ends[7];
  // There must be exactly one coefficient per term, but term_offsets needs at least n + 1 entries,
  // because entry n is read below as the end of the term range.
  if (alphas.size() != n || term_offsets.size() <= n) return std::nullopt;
  std::optional<NttColumnBinding> binding = bind_ntt_columns(columns, layout);
  if (!binding) return std::nullopt;
  std::optional<NttIdList> map = ntt_column_map(columns, layout);
  if (!map) return std::nullopt;
  // Group 6 reads the map up to its last register entry.
  if (map->size() != (layout.m == 0 ? 11 : 12 + 4 * layout.m)) return std::nullopt;

  NttKernelRecord r;
  const uint64_t w = layout.w;
  // Weight l is the field element with only bit l set in the canonical basis, converted to the
  // internal one. Bits 0 to 63 go to the low word and later ones to the high word, so l = 70 sets
  // bit 6 of the high word. The shift needs l < 128.
  for (uint64_t l = 0; l < w; ++l) {
    const B128 canonical = l < 64 ? B128(uint64_t{1} << l, 0) : B128(0, uint64_t{1} << (l - 64));
    r.bit_weights.push_back(to_internal(canonical));
    r.bit_weight_lanes.push_back(LaneRow::broadcast(r.bit_weights.back()));
  }
  // First multiplexer term. Bit l owns the two coefficients at j0 + 2 l and j0 + 2 l + 1, in the
  // same order as the rows of ntt_mux_evaluator.
  const uint64_t j0 = ends[4];
  check(binding->rhs_bits.size() >= w && binding->remainder_bits.size() >= w &&
            binding->diff_bits.size() >= w && j0 + 2 * w <= n,
        "ntt kernel: multiplexer terms out of range");
  // Regroups the two terms of a bit by source. The evaluator computes a (rhs + remainder) + b (rhs
  // + diff), which equals (a + b) rhs + a remainder + b diff, so each bit source is weighted once.
  // The mode factor is common to all of them and left out here.
  for (uint64_t l = 0; l < w; ++l) {
    const B128 a = alphas[j0 + 2 * l];
    const B128 b = alphas[j0 + 2 * l + 1];
    r.mux_terms.emplace_back(binding->rhs_bits[l], a + b);
    r.mux_terms.emplace_back(binding->remainder_bits[l], a);
    r.mux_terms.emplace_back(binding->diff_bits[l], b);
  }
  std::vector<uint64_t> ids;
  // The chain points into the local binding, so the ids have to be drained before the binding is
  // moved into the record further down.
  BindingIdChain chain(*binding);
  while (std::optional<uint64_t> id = chain_column_ids(chain)) ids.push_back(*id);
  ids.insert(ids.end(), map->begin(), map->end());
  // Lists overlap and the column map may name a source twice, so the ids are sorted and made
  // unique. evaluate_round depends on the order when it takes the last id as the largest.
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(ids));
  if (!sorted) return std::nullopt;
  r.source_ids = std::move(*sorted);
  // Lists the set bits of q from the lowest up: q = 13 gives 0, 2, 3. Their number is the popcount
  // that sizes term group 4.
  for (uint64_t bit = 0; bit < 32; ++bit)
    if (params.q >> bit & 1) r.q_bit_positions.push_back(bit);
  r.alphas.assign(alphas.begin(), alphas.end());
  // The same coefficients, each spread over a whole lane row, so the row evaluators can use them
  // in dot products without a broadcast per call.
  r.alpha_lanes.reserve(n);
  for (const B128& a : r.alphas) r.alpha_lanes.push_back(LaneRow::broadcast(a));
  r.binding = std::move(*binding);
  r.column_map = std::move(*map);
  r.mac_outputs = layout.m;
  r.group_ends = ends;
  // Half-open range of this chiplet's terms in the caller's numbering, from the offset of its
  // first term to the one just past its last.
  r.term_range = {term_offsets[0], term_offsets[n]};
  r.q = params.q;
  return r;
}

}  // namespace

// Builds the chiplet only to get its layout, and returns nullopt for parameters it rejects or
// columns that do not resolve. The source ids cover just the binding and the column map;
// ntt_kernel_builder also adds the columns the constraint roots read.
std::optional<NttKernelRecord> make_ntt_kernel_record(const NttParams& params,
                                                      const SourceColumnMap& columns,
                                                      std::span<const B128> alphas,
                                                      std::span<const uint64_t> term_offsets) {
  const std::optional<NttChiplet> chip = NttChiplet::build(params, params.k);
  if (!chip) return std::nullopt;
  return record_of(params, *chip, columns, alphas, term_offsets);
}

namespace {

// The map's source of a column, or none.
std::optional<uint64_t> source_of(const SourceColumnMap& columns, const AstNode::Column& c) {
  return columns.find(c.col_index, c.next_row);
}

// The nodes some root reads. A table's column map holds only the columns its roots read, and
// the circuit also has inputs no root reads (mac_continue without MAC outputs).
std::vector<uint8_t> read_by_roots(const ConstraintAst& ast) {
  // Starts from the roots and spreads the mark to children. Root and child indices past the node
  // list are ignored.
  std::vector<uint8_t> read(ast.nodes.size());
  for (uint32_t r : ast.roots)
    if (r < read.size()) read[r] = 1;
  auto mark = [&](uint32_t child) {
    if (child < read.size()) read[child] = 1;
  };
  // A single pass from the last node down is enough because a node's children have smaller
  // indices: by the time a node is reached, every parent that could mark it has been handled. A
  // child placed after its parent would be marked too late to pass the mark on.
  for (size_t i = ast.nodes.size(); i-- > 0;) {
    if (!read[i]) continue;
    const AstNode& n = ast.nodes[i];
    if (const auto* a = n.as<AstNode::Add>()) {
      mark(a->left);
      mark(a->right);
    } else if (const auto* m = n.as<AstNode::Mul>()) {
      mark(m->left);
      mark(m->right);
    } else if (const auto* sc = n.as<AstNode::Scale>()) {
      mark(sc->child);
    } else if (const auto* sum = n.as<AstNode::Sum>()) {
      for (uint32_t c : sum->children) mark(c);
    }
  }
  return read;
}

}  // namespace

namespace {

// Bounds-checked access to a source's pair of rows; an id past the pairs aborts instead of reading
// beyond the span.
const PairRow& at_checked(std::span<const PairRow> pairs, uint64_t id) {
  check(id < pairs.size(), "ntt kernel: source out of range");
  return pairs[id];
}

// The folded row of source id.
const LaneRow& folded_row(const KernelRoundState& rows, uint64_t id) {
  // Folded rows are stored compactly, so an id first goes through positions to find its row. Both
  // steps are checked, since the id may be past the table and the position past the rows.
  check(id < rows.positions.size() && rows.positions[id] < rows.rows.size(),
        "ntt kernel: source out of range");
  return rows.rows[rows.positions[id]];
}

}  // namespace

// Sizes every buffer from its id list up front, because lists() hands out views that must stay
// valid across later loads. The wrapped lists feed the check buffers and the check result and
// borrows feed the range buffers.
AddModScratch::AddModScratch(const AddModIds& ids)
    : sum_bits(ids.raw_sum.size()),
      sum_carries(ids.raw_carries.size()),
      check_bits(ids.wrapped_sum.size()),
      check_carries(ids.wrapped_carries.size()),
      range_bits(ids.check_result.size()),
      range_borrows(ids.check_borrows.size()) {}

template <class Row>
void AddModScratch::load(const AddModIds& ids, Row&& row) {
  // The pairs follow the same list-to-buffer mapping as the constructor, so each buffer already
  // has the right length when loaded with the same ids.
  const std::pair<const NttIdList*, std::vector<LaneRow>*> lists[6] = {
      {&ids.raw_sum, &sum_bits},        {&ids.raw_carries, &sum_carries},
      {&ids.wrapped_sum, &check_bits},  {&ids.wrapped_carries, &check_carries},
      {&ids.check_result, &range_bits}, {&ids.check_borrows, &range_borrows}};
  for (const auto& [list, buffer] : lists) {
    // Leaves the size as it is when the ids are those of the constructor; a change in size could
    // reallocate and leave the views from lists() dangling.
    buffer->resize(list->size());
    for (size_t i = 0; i < list->size(); ++i) (*buffer)[i] = row((*list)[i]);
  }
  wrap = row(ids.wrap);
}

// The round variable at 0 selects the low row of each pair, so the values are copied without
// folding.
void AddModScratch::load_point0(const AddModIds& ids, std::span<const PairRow> pairs) {
  load(ids, [&](uint64_t id) -> const LaneRow& { return at_checked(pairs, id).lo; });
}

// At 1 the high row is the value, again with no field product.
void AddModScratch::load_point1(const AddModIds& ids, std::span<const PairRow> pairs) {
  load(ids, [&](uint64_t id) -> const LaneRow& { return at_checked(pairs, id).hi; });
}

// For points from 2 on the rows come from the round state, which must already have been folded to
// the wanted point.
void AddModScratch::gather(const AddModIds& ids, const KernelRoundState& rows) {
  load(ids, [&](uint64_t id) -> const LaneRow& { return folded_row(rows, id); });
}

// Returns views plus a pointer to the wrap member itself. Later loads show through them, but the
// object must not be moved or destroyed while they are in use.
AddModLists<LaneRow> AddModScratch::lists() const {
  return {sum_bits, sum_carries, check_bits, check_carries, range_bits, range_borrows, &wrap};
}

// Copies the folded rows of nested id lists into their buffers. Only the lists present on both
// sides are filled, and inner buffers that already have the right length keep their storage, so
// existing views remain valid.
void gather_row_lists(std::vector<std::vector<LaneRow>>& lists, const std::vector<NttIdList>& ids,
                      const KernelRoundState& rows) {
  const size_t n = std::min(lists.size(), ids.size());
  for (size_t k = 0; k < n; ++k) {
    lists[k].resize(ids[k].size());
    for (size_t i = 0; i < ids[k].size(); ++i) lists[k][i] = folded_row(rows, ids[k][i]);
  }
}

namespace {

// Gives every inner buffer its final length at once, so that nested_views can be taken afterwards
// and kept.
std::vector<std::vector<LaneRow>> nested_buffers(const std::vector<NttIdList>& ids) {
  std::vector<std::vector<LaneRow>> out;
  out.reserve(ids.size());
  for (const NttIdList& l : ids) out.emplace_back(l.size());
  return out;
}

// Builds one span per inner buffer. The spans point at the rows themselves, so contents may change
// but no inner vector may be resized to a new length.
std::vector<std::span<const LaneRow>> nested_views(const std::vector<std::vector<LaneRow>>& b) {
  return {b.begin(), b.end()};
}

// Every buffer of the state in binding order, with its id list: the single lists, then the
// nested lists inner list by inner list (the modular-addition blocks are loaded apart).
template <class F>
void for_each_buffer(NttKernelRoundState& st, const NttColumnBinding& b, F&& f) {
  // Each buffer stands next to the id list that fills it, and a mismatch would load one register's
  // rows into another's. The table has the single lists only; evaluate_round loads the nested ones
  // in separate steps.
  const std::pair<std::vector<LaneRow>*, const NttIdList*> singles[] = {
      {&st.lhs_bits, &b.lhs_bits},
      {&st.rhs_bits, &b.rhs_bits},
      {&st.factor_bits, &b.factor_bits},
      {&st.mul_in_bits, &b.mul_in_bits},
      {&st.addend_bits, &b.addend_bits},
      {&st.sum_bits, &b.sum_bits},
      {&st.diff_bits, &b.diff_bits},
      {&st.quotient_bits, &b.quotient_bits},
      {&st.remainder_bits, &b.remainder_bits},
      {&st.product_bits, &b.product_bits},
      {&st.diff_check_result, &b.diff_check_result},
      {&st.diff_check_borrows, &b.diff_check_borrows},
      {&st.pp0_bits, &b.pp0_bits},
      {&st.qmul_bits, &b.qmul_bits},
      {&st.reduce_carries, &b.reduce_carries},
      {&st.rem_check_result, &b.rem_check_result},
      {&st.rem_check_borrows, &b.rem_check_borrows},
      {&st.spare_bits, &b.spare_bits}};
  for (const auto& [buffer, ids] : singles) f(*buffer, *ids);
}

}  // namespace

// Allocates all the row buffers for one record and then builds the views in lists, once. Later
// rounds only overwrite the rows. Since the views point into the object's own members, it has to
// stay at one address; new_round_state creates it on the heap. mux_rows holds two rows per bit of
// the word.
NttKernelRoundState::NttKernelRoundState(const NttKernelRecord& k)
    : KernelRoundState(k.source_ids),
      sum_mod(k.binding.sum_mod),
      diff_mod(k.binding.diff_mod),
      mul_sums(nested_buffers(k.binding.mul_sums)),
      mul_carries(nested_buffers(k.binding.mul_carries)),
      qmul_sums(nested_buffers(k.binding.qmul_sums)),
      qmul_carries(nested_buffers(k.binding.qmul_carries)),
      map_rows(k.column_map.size()),
      values(k.alphas.size()),
      mux_rows(2 * k.binding.rhs_bits.size()) {
  // Has to run before the views below are taken: a span over a still empty vector would have
  // length 0 and the evaluators would see no bits.
  for_each_buffer(*this, k.binding, [](std::vector<LaneRow>& buffer, const NttIdList& ids) {
    buffer.resize(ids.size());
  });
  lists.lhs = lhs_bits;
  lists.rhs = rhs_bits;
  lists.factor = factor_bits;
  lists.mul_in = mul_in_bits;
  lists.addend = addend_bits;
  lists.sum = sum_bits;
  lists.diff = diff_bits;
  lists.quotient = quotient_bits;
  lists.remainder = remainder_bits;
  lists.product = product_bits;
  lists.diff_check_result = diff_check_result;
  lists.diff_check_borrows = diff_check_borrows;
  lists.pp0 = pp0_bits;
  lists.mul_sums = nested_views(mul_sums);
  lists.mul_carries = nested_views(mul_carries);
  lists.qmul_bits = qmul_bits;
  lists.qmul_sums = nested_views(qmul_sums);
  lists.qmul_carries = nested_views(qmul_carries);
  lists.reduce_carries = reduce_carries;
  lists.rem_check_result = rem_check_result;
  lists.rem_check_borrows = rem_check_borrows;
  lists.spare = spare_bits;
  lists.sum_mod = sum_mod.lists();
  lists.diff_mod = diff_mod.lists();
}

// Runs the constraint terms over the lists and stores each one, unweighted, at its own term index.
// An index past values aborts. The coefficients are applied later by the dot product in
// evaluate_round.
void ntt_group_evaluator(const NttKernelRecord& k, const BindingLists<LaneRow>& lists,
                         std::span<LaneRow> values) {
  auto emit = [&](uint64_t i, const LaneRow& v) {
    check(i < values.size(), "ntt kernel: index out of range");
    values[i] = v;
  };
  ButterflyTerms<LaneRow, decltype(emit)> terms(k, emit);
  terms.run(lists, nullptr);
}

// Returns the multiplexer group already weighted: mode times the sum of alpha * (rhs + remainder)
// and alpha * (rhs + diff) over the bits. Taking the mode out of the sum costs one product by it
// instead of one per term. Nothing is written to the term values, so the caller adds the result
// itself.
LaneRow ntt_mux_evaluator(const NttKernelRecord& k, const BindingLists<LaneRow>& lists,
                          const LaneRow& mode, std::span<LaneRow> mux_rows) {
  const uint64_t w = lists.rhs.size();
  const uint64_t j = k.group_ends[4];
  check(lists.remainder.size() >= w && lists.diff.size() >= w && mux_rows.size() >= 2 * w &&
            j + 2 * w <= k.alpha_lanes.size(),
        "ntt kernel: index out of range");
  // Row 2 l pairs with coefficient j + 2 l and row 2 l + 1 with the one after it; record_of
  // regroups the same coefficients on this assumption.
  for (uint64_t l = 0; l < w; ++l) {
    mux_rows[2 * l] = lists.rhs[l] + lists.remainder[l];
    mux_rows[2 * l + 1] = lists.rhs[l] + lists.diff[l];
  }
  return mul4(mode, dot4_n(k.alpha_lanes.data() + j, mux_rows.data(), 2 * w));
}

// Checks the constraints between the register columns and the words packed from their bits. The
// words must come as lhs, rhs, factor, sum, diff, remainder, and map_rows in the order of
// ntt_column_map. The 7 + mac_outputs results go to values from group_ends[5] on.
void ntt_wiring_evaluator(const NttKernelRecord& k, std::span<const LaneRow, 6> packed,
                          std::span<const LaneRow> map_rows, std::span<LaneRow> values) {
  const uint64_t o5 = k.group_ends[5];
  check(o5 + 7 + k.mac_outputs <= values.size(), "ntt kernel: index out of range");
  ntt_wiring_constraints<LaneRow>(map_rows, packed[0], packed[1], packed[2], packed[3], packed[4],
                                  packed[5], k.mac_outputs,
                                  [&](uint64_t i, const LaneRow& v) { values[o5 + i] = v; });
}

// Takes over the record and aborts if its parts disagree, so that evaluation can index by group
// ends and map positions. The source ids may not be empty because evaluate_round reads the last
// one.
NttKernel::NttKernel(NttKernelRecord record) : record_(std::move(record)) {
  const NttKernelRecord& k = record_;
  check(k.alphas.size() == k.group_ends[7] && k.alpha_lanes.size() == k.alphas.size() &&
            k.group_ends[6] == k.group_ends[5] + 7 + k.mac_outputs &&
            k.column_map.size() >= (k.mac_outputs == 0 ? 11 : 12 + 4 * k.mac_outputs) &&
            !k.source_ids.empty(),
        "ntt kernel: record out of shape");
}

// The state is sized from this kernel's record, so it fits only rounds evaluated with the same
// lists.
std::unique_ptr<KernelRoundState> NttKernel::new_round_state() const {
  return std::make_unique<NttKernelRoundState>(record_);
}

// Adds this chiplet's weighted constraint sum to out[b] for each point b from skip on. Every point
// repeats the same steps: load the rows, evaluate the terms, weight them. The fold state carries
// over between points, so those from 2 on have to be taken in order.
void NttKernel::evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                               uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                               KernelRoundState& state) const {
  NttKernelRoundState& st = kernel_state_as<NttKernelRoundState>(state, "kn01");
  const NttKernelRecord& k = record_;
  // The ids are sorted, so checking the last one bounds them all; the row lambdas for points 0 and
  // 1 can then index pairs without a check of their own.
  check(k.source_ids.back() < pairs.size(), "ntt kernel: source out of range");
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  // The rows of point b continue from those of b - 1: bring them up to the first point.
  for (uint64_t b = 2; b < std::min(skip, end); ++b)
    fold_kernel_rows(st, k.source_ids, pairs, points, b);
  // Loads the single lists and the column map through a caller-given row lookup, so the three
  // kinds of point differ only in where a row comes from.
  auto fill = [&](auto&& row) {
    for_each_buffer(st, k.binding, [&](std::vector<LaneRow>& buffer, const NttIdList& ids) {
      for (size_t i = 0; i < ids.size(); ++i) buffer[i] = row(ids[i]);
    });
    for (size_t i = 0; i < k.column_map.size(); ++i) st.map_rows[i] = row(k.column_map[i]);
  };
  // Does the same for the four groups of nested lists. Points from 2 on use gather_row_lists
  // instead.
  auto fill_nested = [&](auto&& row) {
    const std::pair<std::vector<std::vector<LaneRow>>*, const std::vector<NttIdList>*> nested[4] = {
        {&st.mul_sums, &k.binding.mul_sums},
        {&st.mul_carries, &k.binding.mul_carries},
        {&st.qmul_sums, &k.binding.qmul_sums},
        {&st.qmul_carries, &k.binding.qmul_carries}};
    for (const auto& [lists, ids] : nested)
      for (size_t l = 0; l < ids->size(); ++l)
        for (size_t i = 0; i < (*ids)[l].size(); ++i) (*lists)[l][i] = row((*ids)[l][i]);
  };
  // Points 0 and 1 are the two stored rows of each pair and need no folding. With skip = 4 the
  // loop above has folded points 2 and 3, so the first fold here continues to point 4; with skip
  // at or past end nothing is evaluated.
  for (uint64_t b = skip; b < end; ++b) {
    if (b == 0) {
      auto row = [&](uint64_t id) -> const LaneRow& { return pairs[id].lo; };
      fill(row);
      fill_nested(row);
      st.sum_mod.load_point0(k.binding.sum_mod, pairs);
      st.diff_mod.load_point0(k.binding.diff_mod, pairs);
    } else if (b == 1) {
      auto row = [&](uint64_t id) -> const LaneRow& { return pairs[id].hi; };
      fill(row);
      fill_nested(row);
      st.sum_mod.load_point1(k.binding.sum_mod, pairs);
      st.diff_mod.load_point1(k.binding.diff_mod, pairs);
    } else {
      // Must come before the loads below, which read the rows this call updates.
      fold_kernel_rows(st, k.source_ids, pairs, points, b);
      fill([&](uint64_t id) -> const LaneRow& { return st.rows[st.positions[id]]; });
      gather_row_lists(st.mul_sums, k.binding.mul_sums, st);
      gather_row_lists(st.mul_carries, k.binding.mul_carries, st);
      gather_row_lists(st.qmul_sums, k.binding.qmul_sums, st);
      gather_row_lists(st.qmul_carries, k.binding.qmul_carries, st);
      st.sum_mod.gather(k.binding.sum_mod, st);
      st.diff_mod.gather(k.binding.diff_mod, st);
    }
    // The terms have to be rewritten for each point, as values is shared by all of them. The
    // multiplexer sum is kept apart because it already carries its coefficients; storing its terms
    // in values too would count them twice.
    ntt_group_evaluator(k, st.lists, st.values);
    const LaneRow mux = ntt_mux_evaluator(k, st.lists, st.map_rows[6], st.mux_rows);
    const uint64_t w = k.bit_weight_lanes.size();
    // The order is that of the packed arguments in ntt_wiring_evaluator.
    const std::span<const LaneRow> regs[6] = {st.lists.lhs, st.lists.rhs,  st.lists.factor,
                                              st.lists.sum, st.lists.diff, st.lists.remainder};
    LaneRow packed[6];
    // Recombines each register from its bit rows as the sum of bit l times weight l; bits 101 give
    // weight 0 plus weight 2. The length is capped so neither the weights nor the register are
    // read past their end.
    for (unsigned r = 0; r < 6; ++r)
      packed[r] =
          dot4_n(k.bit_weight_lanes.data(), regs[r].data(), std::min<uint64_t>(w, regs[r].size()));
    ntt_wiring_evaluator(k, packed, st.map_rows, st.values);
    // Adds to out rather than assigning, so contributions from earlier calls are kept.
    out[b] += dot4_n(k.alpha_lanes.data(), st.values.data(), st.values.size()) + mux;
  }
}

// Tells whether the sources have the exact forms that the direct path can read, by tag alone and
// without touching column data. A false answer leaves the round to the ordinary evaluation; an id
// past the sources aborts.
bool NttKernel::supports_direct_round(uint64_t mode, std::span<const SourceState> sources) const {
  using namespace source_tag;
  auto source = [&](uint64_t id) -> const SourceState& {
    check(id < sources.size(), "ntt kernel: source out of range");
    return sources[id];
  };
  // Round 0 wants every bit source in the one packed form that direct_round groups into columns,
  // and each register column in one of three column forms.
  if (mode == 0) {
    const bool bits = walk_binding_ids(record_.binding, [&](uint64_t id) {
      return source(id).tag == EXPAND_BIT + 2;
    });
    for (uint64_t id : record_.column_map) {
      const uint32_t t = source(id).tag;
      if (t != COLUMN && t != COLUMN + 3 && t != COLUMN_NEXT_ROW + 3) return false;
    }
    if (!bits) return false;
    check(record_.column_map.size() >= 7, "ntt kernel: column map shorter than 7 entries");
    // The multiplexer mode is held to a stricter form than the other map entries, because
    // direct_round lists it as a plain column and not as a packed bit.
    return source(record_.column_map[6]).tag == COLUMN;
  }
  // After one fold the bit sources must still be unfolded bits with exactly one pending fold and
  // no shift, which fits the two weights direct_round takes from the tensor. The register columns
  // must be dense by then.
  if (mode == 1) {
    const bool bits = walk_binding_ids(record_.binding, [&](uint64_t id) {
      const SourceState& s = source(id);
      return s.tag == LAZY_BIT + 2 && s.shift == 0 && s.folds == 1;
    });
    if (!bits) return false;
    for (uint64_t id : record_.column_map)
      if (source(id).tag != DENSE) return false;
    return true;
  }
  return false;
}

// Prepares the job for round 0 or 1: the fold weights, a slot for each distinct source, the split
// eq weight and the points. It then runs the chunk bodies over all pairs and adds their results to
// acc. For any other mode it returns with acc untouched.
void NttKernel::direct_round(uint64_t mode, std::span<const SourceState> sources,
                             const SourceState& eq_source, std::span<const B128> tensor,
                             uint64_t num_pairs, std::span<const B128> points,
                             uint64_t parallelism, std::span<B128> acc,
                             uint64_t num_points) const {
  using namespace source_tag;
  if (mode > 1) return;
  NttDirectJob job;
  job.kernel = &record_;
  job.sources = sources;
  if (mode == 1) {
    check(tensor.size() >= 2, "ntt kernel: pending tensor shorter than two entries");
    const B128 t0 = tensor[0], t1 = tensor[1];
    // The shared squares and the cross product build the cubic monomials with one product each.
    // Their order is that of the words in a SlicedPoly block: t0 t1^2 has degree 3 and e = 2, so
    // it sits at 6 + 2 = 8.
    const B128 t00 = t0 * t0, t01 = t0 * t1, t11 = t1 * t1;
    job.t0 = t0;
    job.t1 = t1;
    job.monomials = {B128::one(), t0,       t1,       t00,      t01,
                     t11,         t00 * t0, t00 * t1, t01 * t1, t11 * t1};
    // When the weights sum to one, t0 is 1 + t1 and every monomial can be written in powers of t1,
    // which leaves four cells per block instead of ten.
    job.w1_only = t0 + t1 == B128::one();
    job.w1_powers = {B128::one(), t1, t11, t11 * t1};
  }
  // Slots: one per distinct source, the bits of one packed column grouped so each word is read
  // once per chunk.
  constexpr uint32_t NONE = 0xFFFFFFFFu;
  job.slot_of.assign(sources.size(), NONE);
  // Keyed by data pointer and length, so all bits taken from one packed column end up in the same
  // group.
  std::map<std::pair<const void*, uint64_t>, size_t> column_of;
  // Gives a source its slot on first use and returns the same one afterwards, so a source that
  // appears in several lists is loaded once. New slots count up from 0.
  auto assign = [&](uint64_t id) {
    check(id < sources.size(), "ntt kernel: source out of range");
    if (job.slot_of[id] != NONE) return job.slot_of[id];
    const uint32_t slot = job.slots++;
    job.slot_of[id] = slot;
    const SourceState& s = sources[id];
    const bool packed = s.tag == (mode == 0 ? EXPAND_BIT + 2 : LAZY_BIT + 2);
    if (!packed) {
      // In round 1 only packed bits are acceptable, as supports_direct_round has required;
      // anything else aborts.
      if (mode == 1) unreachable("kn05");
      job.plain.emplace_back(slot, static_cast<uint32_t>(id));
      return slot;
    }
    // The index stored for a new key is the column count before the push on the next line, which
    // is just where the new column lands.
    const auto [it, fresh] = column_of.try_emplace({s.data, s.data_len}, job.columns.size());
    if (fresh) job.columns.push_back({static_cast<uint32_t>(id), {}});
    job.columns[it->second].bits.emplace_back(slot, s.bit);
    return slot;
  };
  if (mode == 0) {
    check(record_.column_map.size() >= 7, "ntt kernel: column map shorter than 7 entries");
    // Assigned before the walk, so in round 0 the multiplexer mode always has slot 0.
    assign(record_.column_map[6]);
  }
  // Records one slot per visited id, repeats included. A reader of list_slots therefore has to
  // follow the order of walk_binding_ids to match slots with lists.
  walk_binding_ids(record_.binding, [&](uint64_t id) {
    job.list_slots.push_back(assign(id));
    return true;
  });

  // Pair y's eq weight c prod_{k >= 1} (bit k - 1 of y ? r_k : 1 + r_k), split in two tables.
  const std::span<const B128> r = eq_source.point;
  job.eq_scale = eq_source.scale;
  job.eq_empty = r.empty();
  if (!r.empty()) {
    // Splits the coordinates after the first into a low and a high half. With 6 coordinates h is
    // 2: the low table covers r[1] and r[2], the high one r[3] to r[5], and pair 13 uses low[1]
    // and high[3]. An empty point is kept out by the test above, since size() - 1 would wrap.
    const size_t h = (r.size() - 1) / 2;
    job.eq_low_bits = h;
    job.eq_low = eq_table(r.subspan(1, h));
    job.eq_high = eq_table(r.subspan(1 + h));
  }
  check(points.size() <= num_points, "ntt kernel: more points than round values");
  job.points = points;
  // The given points are the last ones of the round: with 5 round values and 3 points, points[0]
  // is point number 2.
  job.first_point = num_points - points.size();
  job.num_pairs = num_pairs;

  // Limits the output to the round's values, or to acc if that is shorter.
  const std::span<B128> out = acc.first(std::min<uint64_t>(acc.size(), num_points));
  // The chunks share the job by reference and write through their own scratch and values, so the
  // job must not change from here on.
  run_direct_chunks<NttDirectScratch>(
      num_pairs, parallelism, out,
      [&](NttDirectScratch& s, uint64_t lo, uint64_t hi, std::span<B128> values) {
        if (mode == 0) {
          ntt_direct_round0(job, s, lo, hi, values);
        } else {
          ntt_direct_round1(job, s, lo, hi, values);
        }
      },
      cancel_points());
}

// Returns a kernel that owns its record, or null if the parameters are rejected or a needed column
// has no source.
std::unique_ptr<ChipletKernel> ntt_kernel_builder(const NttParams& params,
                                                  const SourceColumnMap& columns,
                                                  std::span<const B128> alphas,
                                                  std::span<const uint64_t> term_offsets) {
  // One build serves the record and the constraints.
  const std::optional<NttChiplet> chip = NttChiplet::build(params, params.k);
  if (!chip) return nullptr;
  std::optional<NttKernelRecord> record = record_of(params, *chip, columns, alphas, term_offsets);
  if (!record) return nullptr;
  const ConstraintAst& ast = chip->def.constraint_ast;
  // Every column a root reads joins the source list, so the rows of each are folded.
  std::vector<uint64_t> ids(record->source_ids.begin(), record->source_ids.end());
  const std::vector<uint8_t> read = read_by_roots(ast);
  // A column read by a root but absent from the map makes the whole build fail, while unread
  // columns are passed over without a lookup.
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const auto* c = ast.nodes[i].as<AstNode::Column>();
    if (!c || !read[i]) continue;
    const std::optional<uint64_t> id = source_of(columns, *c);
    if (!id) return nullptr;
    ids.push_back(*id);
  }
  // Sorting again after the additions keeps the list unique and its last id the largest, as
  // evaluate_round expects.
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(ids));
  if (!sorted) return nullptr;
  record->source_ids = std::move(*sorted);
  return std::make_unique<NttKernel>(std::move(*record));
}

}  // namespace zintra
