/*
 * Computes both sides of the equation that ties the published tensor row to the opened trace and h
 * columns. tensor_row_sides first folds the challenge powers into one TableTerms per table, adding
 * up the masters on the way. It then checks the row's message part against that sum, encodes the
 * row, and walks the opened bytes once per query index, checking each record's length before
 * reading it. tensor_row_fault runs it and compares the two sides. Arithmetic is in the internal
 * basis, so published values are converted as they enter.
 */
#include "testkit/tensor_row_check.h"

#include <cstring>
#include <variant>

#include "field/basis.h"
#include "field/subfield.h"
#include "pcs/additive_fft.h"
#include "pcs/code_params.h"
#include "pcs/subspace_table.h"

namespace zintra::test {
namespace {

// eq(x, r) over the coordinates of r, bit j of x against r_j.
std::vector<B128> eq_entries(std::span<const B128> r) {
  // Each round doubles the table: the lower half takes 1 + r_j for bit j clear, the upper half r_j
  // for bit j set. With two coordinates, entry 2 (bit 0 clear, bit 1 set) ends as (1 + r_0) * r_1.
  // With no coordinates the table is the single entry one.
  std::vector<B128> e = {B128::one()};
  for (const B128 rj : r) {
    std::vector<B128> next(2 * e.size());
    for (size_t x = 0; x < e.size(); ++x) {
      next[x] = e[x] * (rj + B128::one());
      next[x + e.size()] = e[x] * rj;
    }
    e.swap(next);
  }
  return e;
}

// Bytes of one symbol of a trace slot, 0 for a type that is no code field.
uint64_t symbol_width(ColumnType type) {
  // Zero is the refusal: tensor_row_sides turns it into a fault before it can enter a record size.
  switch (type) {
    case ColumnType::B32:
      return 4;
    case ColumnType::B64:
      return 8;
    case ColumnType::B128:
      return 16;
    default:
      return 0;
  }
}

// The symbol at p in B128 (internal basis).
B128 lift_symbol(uint64_t width, const uint8_t* p) {
  // Both words start at zero so that a 4-byte symbol leaves the upper bytes clear. Only the narrow
  // widths go through a subfield lift; a 16-byte symbol is taken as it stands.
  uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, p, width < 8 ? width : 8);
  if (width == 16) std::memcpy(&hi, p + 8, 8);
  if (width == 4) return lift_b32(static_cast<uint32_t>(lo));
  if (width == 8) return lift_b64(lo);
  return B128(lo, hi);
}

// What one table reads at every opened position.
struct TableTerms {
  uint64_t segments = 0;
  std::vector<uint64_t> widths;  // per trace slot
  std::vector<B128> e;           // segment weights
  // Trace slots come first, so h slot a sits at widths.size() + a.
  std::vector<B128> whole;       // W0 per slot (trace slots, then h slots), times lambda^m factor
  std::vector<B128> packed;      // W1 per slot, times lambda^m' factor
  uint64_t h_slots = 0;
  uint64_t record = 0;    // bytes of its trace record
  uint64_t h_record = 0;  // bytes of its h record
};

}  // namespace

TensorRowSides tensor_row_sides(const TensorRowView& view, std::span<const uint64_t> indices,
                                std::span<const std::vector<uint8_t>> trace_rows,
                                std::span<const std::vector<uint8_t>> h_rows) {
  TensorRowSides out;
  // Drops the sides gathered so far, so a fault comes with both vectors empty.
  auto fail = [&](std::string why) {
    out.fault = std::move(why);
    out.codeword.clear();
    out.opened.clear();
    return out;
  };
  const PoolPlan& plan = *view.plan;
  const EvalReplay& replay = *view.replay;
  const uint64_t k = plan.num_vars;
  // Bounds the shift below and the size of the vectors built from n.
  if (k >= 40) return fail("pool base variables out of range");
  const uint64_t n = uint64_t{1} << k;
  const CodeShape code = choose_code_shape(view.config->code_params(), n);
  const uint64_t s = code.support_size, N = code.codeword_len;
  // The transform needs a power of two, and support and message entries together must fit in the
  // codeword.
  if (N == 0 || (N & (N - 1)) != 0 || n + s > N) return fail("pooled code shape is not usable");
  if (view.tensor_row.size() != n + s) return fail("tensor row length is not n + s");
  const std::span<const B128> r = replay.point;
  if (r.size() < k) return fail("fewer pooled challenges than base variables");

  // Every table's weights, with the powers of lambda and the carry factor folded in.
  std::vector<TableTerms> terms;
  B128 lambda_power = B128::one(), master_sum;
  size_t next_master = 0;
  bool any_h = false;
  for (const SlotLayout& l : plan.layouts) {
    const uint64_t v = l.slot_num_vars();
    // Keeps v - k from wrapping around and the subspan of r within its end.
    if (v < k || v > r.size()) return fail("slot height outside the pooled challenges");
    TableTerms t;
    t.segments = uint64_t{1} << (v - k);
    t.e = eq_entries(r.subspan(k, v - k));
    // A table shorter than the pooled point counts only where the extra coordinates are zero. With
    // v = 10 and 12 challenges the factor is (1 + r_10)(1 + r_11); at full height it stays one.
    B128 factor = B128::one();
    for (uint64_t j = v; j < r.size(); ++j) factor *= r[j] + B128::one();
    const uint64_t slots = l.slot_count() + l.h_slot_count;
    std::vector<B128> w0(slots), w1(slots);
    // The powers of eta run on across tables: with first_position 5, this table's third position
    // gets eta^7. Positions on the same slot add their powers.
    B128 a = B128::one();
    for (uint64_t i = 0; i < l.first_position; ++i) a *= replay.eta;
    for (const EvalPosition& pos : l.positions) {
      if (pos.slot >= slots) return fail("evaluation position past the table's slots");
      (pos.packed ? w1 : w0)[pos.slot] += a;
      a *= replay.eta;
    }
    const bool packed = l.plan.has_packed_units();
    if (next_master + (packed ? 2 : 1) > view.masters.size())
      return fail("fewer masters than ring columns");
    t.whole.resize(slots);
    t.packed.resize(slots);
    // The packed column takes its power of lambda before the whole one. If only the first of two
    // tables is packed, its columns use lambda^0 and lambda^1 and the second table uses lambda^2;
    // the masters are consumed in the same order.
    if (packed) {
      const B128 c = lambda_power * factor;
      for (uint64_t j = 0; j < l.slot_count(); ++j) t.packed[j] = c * w1[j];
      master_sum += lambda_power * to_internal(view.masters[next_master++]);
      lambda_power *= replay.lambda;
    }
    const B128 c = lambda_power * factor;
    for (uint64_t j = 0; j < slots; ++j) t.whole[j] = c * w0[j];
    master_sum += lambda_power * to_internal(view.masters[next_master++]);
    lambda_power *= replay.lambda;

    uint64_t width = 0;
    for (const ColumnType type : l.slot_types) {
      const uint64_t w = symbol_width(type);
      if (w == 0) return fail("trace slot of a type without a code field");
      t.widths.push_back(w);
      width += w;
    }
    // Four segments of one B32 and one B128 slot make 4 * (4 + 16) = 80 bytes.
    t.record = t.segments * width;
    t.h_slots = l.h_slot_count;
    t.h_record = t.segments * t.h_slots * 16;
    any_h |= t.h_slots > 0;
    terms.push_back(std::move(t));
  }
  // Surplus masters would otherwise go unread, since the loop only notices missing ones.
  if (next_master != view.masters.size()) return fail("more masters than ring columns");

  // The message part against the masters.
  std::vector<B128> q(view.tensor_row.size());
  for (size_t j = 0; j < q.size(); ++j) q[j] = to_internal(view.tensor_row[j]);
  // Only the first k challenges weigh the message entries; the later ones already went into e and
  // factor.
  const std::vector<B128> eq_low = eq_entries(r.first(k));
  B128 message;
  for (uint64_t j = 0; j < n; ++j) message += q[j] * eq_low[j];
  if (message != master_sum) return fail("message part disagrees with the masters");

  // The codeword of q: support part, message part, zeros up to N.
  if (trace_rows.size() != indices.size() || (any_h && h_rows.size() != indices.size()))
    return fail("one opened row per query index expected");
  // With no queries the message check above is the whole result, and the transform is skipped.
  if (indices.empty()) return out;
  // The published row has the message first, the codeword the support first. With n = 4, s = 2 and
  // N = 16 the order is q[4], q[5], q[0] to q[3], then ten zeros.
  std::vector<B128> codeword(N);
  for (uint64_t j = 0; j < s; ++j) codeword[j] = q[n + j];
  for (uint64_t j = 0; j < n; ++j) codeword[s + j] = q[j];
  uint32_t log_n = 0;
  while ((uint64_t{1} << log_n) < N) ++log_n;
  auto table = subspace_elements(log_n);
  if (!std::holds_alternative<SubspaceTable>(table)) return fail("no evaluation subspace");
  if (additive_fft_forward(std::get<SubspaceTable>(table), codeword, B128()))
    return fail("codeword transform failed");

  for (size_t at = 0; at < indices.size(); ++at) {
    const uint64_t x = indices[at];
    if (x >= N) return fail("query index past the codeword");
    const std::vector<uint8_t>& row = trace_rows[at];
    // Stays null when no table has h slots; the h reads below are reached only for a table that
    // has some.
    const std::vector<uint8_t>* h_row = any_h ? &h_rows[at] : nullptr;
    B128 expect;
    uint64_t pos = 0, h_pos = 0;
    for (const TableTerms& t : terms) {
      if (pos + t.record > row.size())
        return fail("opened trace row shorter than the pool's records");
      if (h_row != nullptr && h_pos + t.h_record > h_row->size())
        return fail("opened h row shorter than the h pool's records");
      for (uint64_t i = 0; i < t.segments; ++i) {
        B128 sum;
        for (size_t c = 0; c < t.widths.size(); ++c) {
          const B128 sym = lift_symbol(t.widths[c], row.data() + pos);
          pos += t.widths[c];
          // A symbol may serve both ring columns, so the two weights are added and it is lifted
          // once.
          sum += (t.whole[c] + t.packed[c]) * sym;
        }
        expect += t.e[i] * sum;
      }
      for (uint64_t i = 0; i < t.segments && t.h_slots > 0; ++i) {
        B128 sum;
        for (uint64_t a = 0; a < t.h_slots; ++a) {
          sum += t.whole[t.widths.size() + a] * lift_symbol(16, h_row->data() + h_pos);
          h_pos += 16;
        }
        expect += t.e[i] * sum;
      }
    }
    // The records must use up the row exactly, so trailing bytes are a fault as well.
    if (pos != row.size()) return fail("opened trace row longer than the pool's records");
    if (h_row != nullptr && h_pos != h_row->size())
      return fail("opened h row longer than the h pool's records");
    out.codeword.push_back(codeword[x]);
    out.opened.push_back(expect);
  }
  return out;
}

std::string tensor_row_fault(const TensorRowView& view, std::span<const uint64_t> indices,
                             std::span<const std::vector<uint8_t>> trace_rows,
                             std::span<const std::vector<uint8_t>> h_rows) {
  const TensorRowSides sides = tensor_row_sides(view, indices, trace_rows, h_rows);
  if (!sides.fault.empty()) return sides.fault;
  // Both sides have one entry per index, so the place of the first mismatch also names its query
  // position.
  for (size_t at = 0; at < sides.codeword.size(); ++at)
    if (sides.codeword[at] != sides.opened[at])
      return "tensor row disagrees with the opened columns at position " +
             std::to_string(indices[at]);
  return {};
}

}  // namespace zintra::test
