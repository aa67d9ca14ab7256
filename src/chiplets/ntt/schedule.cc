/*
 * Turns a wiring schedule into the chiplet's fixed columns. layout_ntt_schedule walks the steps in
 * order with a running start row s, and each step pushes runs and repeated blocks into one
 * FixedSegments per column, addressed by the COL_ positions. Neighbouring transforms of one kind,
 * and neighbouring additions, share a single row pattern repeated for the group, while their
 * labels are pushed step by step. Rows that no push covers are zero. At the end the collected
 * segments are paired by index with the layout's column ids, so both lists must keep one order.
 */
#include "chiplets/ntt/schedule.h"

#include <array>

#include "chiplets/ntt/butterflies.h"
#include "core/abort.h"

namespace zintra {
namespace {

B128 small(uint64_t v) { return B128(v, 0); }

// Positions of the collected columns.
constexpr size_t COL_TWIDDLE = 0;
constexpr size_t COL_POLY_IN1 = 1;
constexpr size_t COL_POLY_IN2 = 2;
constexpr size_t COL_POLY_OUT = 3;
constexpr size_t COL_POS1 = 4;
constexpr size_t COL_POS2 = 5;
constexpr size_t COL_FLAGS = 6;  // + NttFlag
constexpr size_t COL_FIXED = COL_FLAGS + NTT_FLAG_COUNT;

// The ten row-record fields with the column each feeds.
struct RowField {
  size_t column;
  uint64_t (*get)(const NttRow&);
};
constexpr std::array<RowField, 10> ROW_FIELDS = {{
    {COL_POS1, [](const NttRow& r) -> uint64_t { return r.pos1; }},
    {COL_POS2, [](const NttRow& r) -> uint64_t { return r.pos2; }},
    {COL_TWIDDLE, [](const NttRow& r) -> uint64_t { return r.twiddle; }},
    {COL_FLAGS + FLAG_INVERSE, [](const NttRow& r) -> uint64_t { return r.inverse; }},
    {COL_FLAGS + FLAG_SCALE_ZERO, [](const NttRow& r) -> uint64_t { return r.scale_zero; }},
    {COL_FLAGS + FLAG_SIGN, [](const NttRow& r) -> uint64_t { return r.sign; }},
    {COL_FLAGS + FLAG_SEL_IN1, [](const NttRow& r) -> uint64_t { return r.sel_in1; }},
    {COL_FLAGS + FLAG_SEL_IN2, [](const NttRow& r) -> uint64_t { return r.sel_in2; }},
    {COL_FLAGS + FLAG_SEL_OUT1, [](const NttRow& r) -> uint64_t { return r.sel_out1; }},
    {COL_FLAGS + FLAG_SEL_OUT2, [](const NttRow& r) -> uint64_t { return r.sel_out2; }},
}};

// Gives each field's column one block, the field read from all rows, repeated count times from
// origin. A field that is zero in every row adds no segment, because push_block drops it.
void push_row_blocks(std::vector<FixedSegments>& cols, const std::vector<NttRow>& rows,
                     uint64_t count, uint64_t origin) {
  for (const RowField& f : ROW_FIELDS) {
    std::vector<B128> values;
    values.reserve(rows.size());
    for (const NttRow& r : rows) values.push_back(small(f.get(r)));
    cols[f.column].push_block(std::move(values), count, origin);
  }
}

PolyLabel fresh_at(const std::vector<PolyLabel>& fresh, uint64_t i) {
  check(i < fresh.size(), "ntt fresh label index out of range");
  return fresh[i];
}

// Steps may share one row block only when these three agree. Their labels may differ, since those
// go into the label columns step by step.
bool same_run(const NttStep& a, const NttStep& b) {
  return a.inverse == b.inverse && a.addend.has_value() == b.addend.has_value() &&
         a.sign == b.sign;
}

}  // namespace

void FixedSegments::push_run(uint64_t origin, uint64_t count, uint64_t value) {
  if (count == 0 || value == 0) return;
  if (!segments.empty()) {
    Segment& last = segments.back();
    // Only the last segment can grow, so runs have to arrive in row order to be joined: 128 rows
    // of 5 from 0 and then 128 rows of 5 from 128 become one run of 256. A skipped zero run leaves
    // a gap, and the origin test then starts a new segment.
    if (last.stride == 1 && last.values[0] == small(value) && last.origin + last.count == origin) {
      last.count += count;
      return;
    }
  }
  segments.push_back({1, count, origin, {small(value)}});
}

void FixedSegments::push_block(std::vector<B128> values, uint64_t count, uint64_t origin) {
  bool any = false;
  for (const B128& v : values) any = any || v != B128::zero();
  if (!any) return;
  // Taken before values is moved from. The stride is the length of one repetition, and count is
  // the number of repetitions, not of rows.
  const uint64_t stride = values.size();
  segments.push_back({stride, count, origin, std::move(values)});
}

FixedShape FixedSegments::shape() const {
  if (segments.empty()) return {FixedShape::Sparse{}};
  return {FixedShape::Segments{segments}};
}

std::vector<B128> tabulate_row_fn(uint64_t count, uint64_t d,
                                  const std::function<uint64_t(uint64_t, uint64_t)>& f) {
  check(d != 0, "tabulate_row_fn: d must be non-zero");
  std::vector<B128> out;
  out.reserve(count);
  // With d = 3, row 4 gives f(1, 1) and row 5 gives f(1, 2).
  for (uint64_t l = 0; l < count; ++l) out.push_back(small(f(l / d, l % d)));
  return out;
}

std::vector<FixedColumn> layout_ntt_schedule(const PqcWiring& wiring, const NttLayout& layout) {
  const uint64_t m = layout.m;
  std::vector<FixedSegments> cols(COL_FIXED + 2 * m);
  const uint64_t log_n = wiring.params.log_n;
  uint64_t s = 0;
  size_t i = 0;
  while (i < wiring.steps.size()) {
    const WiringStep& step = wiring.steps[i];
    if (const NttStep* first = step.as<NttStep>()) {
      size_t end = i + 1;
      while (end < wiring.steps.size() && wiring.steps[end].as<NttStep>() &&
             same_run(*first, *wiring.steps[end].as<NttStep>()))
        ++end;
      const uint64_t runs = end - i;
      const std::vector<NttRow> rows = ntt_butterflies(wiring.params, *first);
      const uint64_t n = rows.size();
      push_row_blocks(cols, rows, runs, s);
      for (uint64_t g = 0; g < runs; ++g) {
        const NttStep& st = *wiring.steps[i + g].as<NttStep>();
        const std::vector<PolyLabel>& fresh = wiring.labels.at(i + g);
        // Step g starts g whole patterns after s: with n = 1024 the third step of a group starts
        // at s + 2048.
        const uint64_t base = s + g * n;
        for (uint64_t layer = 0; layer < log_n; ++layer) {
          const uint64_t at = base + 128 * layer;
          // Layer 0 reads the step's input, and a later layer reads what the one before it wrote.
          // With log_n = 8 a forward transform uses fresh[0] to fresh[6] and writes the output in
          // layer 7, while an inverse one writes fresh[7] there.
          const PolyLabel in = layer == 0 ? st.input : fresh_at(fresh, layer - 1);
          const PolyLabel out =
              (!st.inverse && layer + 1 == log_n) ? st.output : fresh_at(fresh, layer);
          cols[COL_POLY_IN1].push_run(at, 128, in);
          cols[COL_POLY_IN2].push_run(at, 128, in);
          cols[COL_POLY_OUT].push_run(at, 128, out);
        }
        // An inverse transform takes 256 more rows, which read the last layer's polynomial and
        // write the output. Without an addend nothing is pushed for poly_in1, so it stays zero in
        // these rows.
        if (st.inverse) {
          const uint64_t at = base + 128 * log_n;
          if (st.addend) cols[COL_POLY_IN1].push_run(at, 256, *st.addend);
          cols[COL_POLY_IN2].push_run(at, 256, fresh_at(fresh, log_n - 1));
          cols[COL_POLY_OUT].push_run(at, 256, st.output);
        }
      }
      s += runs * n;
      i = end;
    } else if (const MacSpec* mac = step.as<MacSpec>()) {
      const uint64_t terms = mac->terms.size();
      const uint64_t outs = mac->outputs.size();
      // Row s + k * period + j * outs + o belongs to position k, term j and output o. With 2 terms
      // and 3 outputs the period is 6, so row s + 10 has k = 1, j = 1 and o = 1.
      const uint64_t period = terms * outs;
      // Position 0 needs no push, as zero is what uncovered rows hold.
      for (uint64_t k = 1; k < 256; ++k) {
        cols[COL_POS1].push_run(s + k * period, period, k);
        cols[COL_POS2].push_run(s + k * period, period, k);
      }
      // Tabulates one period and repeats it for the 256 positions; f receives the term first and
      // the output second.
      auto block = [&](size_t col, auto&& f) {
        cols[col].push_block(tabulate_row_fn(period, outs, f), 256, s);
      };
      block(COL_POLY_IN1, [&](uint64_t j, uint64_t o) -> uint64_t { return mac->a.at(o).at(j); });
      block(COL_POLY_IN2, [&](uint64_t j, uint64_t) -> uint64_t { return mac->terms.at(j); });
      block(COL_POLY_OUT, [&](uint64_t, uint64_t o) -> uint64_t { return mac->outputs.at(o); });
      cols[COL_FLAGS + FLAG_MAC].push_run(s, 256 * period, 1);
      cols[COL_FLAGS + FLAG_SEL_IN1].push_run(s, 256 * period, 1);
      // One row short, so that the step's last row does not carry the flag. The subtraction relies
      // on a period of at least 1, which MacSpec::create ensures.
      cols[COL_FLAGS + FLAG_MAC_CONTINUE].push_run(s, 256 * period - 1, 1);
      block(COL_FLAGS + FLAG_SIGN, [&](uint64_t j, uint64_t) -> uint64_t { return mac->signs.at(j); });
      // The outs rows of one term name the same poly_in2 label, and only the first of them sets
      // this flag.
      block(COL_FLAGS + FLAG_SEL_IN2, [](uint64_t, uint64_t o) -> uint64_t { return o == 0; });
      block(COL_FLAGS + FLAG_SEL_OUT1,
            [&](uint64_t j, uint64_t) -> uint64_t { return j + 1 == terms; });
      block(COL_FLAGS + FLAG_TERM_HOLD,
            [&](uint64_t, uint64_t o) -> uint64_t { return o + 1 < outs; });
      for (uint64_t o = 0; o < outs; ++o) {
        // Without this bound an output index of m or more would run from the out_select columns
        // into the out_accumulate ones.
        check(o < m, "ntt MAC output beyond the layout");
        block(COL_FIXED + o, [o](uint64_t, uint64_t out) -> uint64_t { return out == o; });
        // Term 0 is left out, so a MAC with a single term adds nothing to these columns.
        block(COL_FIXED + m + o,
              [o](uint64_t j, uint64_t out) -> uint64_t { return j >= 1 && out == o; });
      }
      s += 256 * period;
      ++i;
    } else {
      size_t end = i + 1;
      while (end < wiring.steps.size() && wiring.steps[end].as<AddStep>()) ++end;
      const uint64_t runs = end - i;
      std::vector<NttRow> rows;
      // The pattern does not depend on the addition's labels, so any neighbouring additions can
      // share it without a test like same_run.
      for (uint64_t p = 0; p < 256; ++p) rows.push_back({p, p, 1, 0, 0, 0, 1, 1, 1, 0});
      push_row_blocks(cols, rows, runs, s);
      for (uint64_t g = 0; g < runs; ++g) {
        const AddStep& st = *wiring.steps[i + g].as<AddStep>();
        cols[COL_POLY_IN1].push_run(s + 256 * g, 256, st.lhs);
        cols[COL_POLY_IN2].push_run(s + 256 * g, 256, st.rhs);
        cols[COL_POLY_OUT].push_run(s + 256 * g, 256, st.output);
      }
      s += 256 * runs;
      i = end;
    }
  }
  // The ids must follow the COL_ positions, then the flags, out_select and out_accumulate, because
  // cols[c] is matched with ids[c] by index alone.
  std::vector<uint64_t> ids = {layout.twiddle, layout.poly_in1, layout.poly_in2, layout.poly_out,
                               layout.pos1,    layout.pos2};
  for (uint64_t f = 0; f < NTT_FLAG_COUNT; ++f) ids.push_back(layout.flags[f]);
  for (uint64_t o = 0; o < m; ++o) ids.push_back(layout.out_select.at(o));
  for (uint64_t o = 0; o < m; ++o) ids.push_back(layout.out_accumulate.at(o));
  std::vector<FixedColumn> out;
  out.reserve(ids.size());
  for (size_t c = 0; c < ids.size(); ++c) out.push_back({ids[c], cols[c].shape()});
  return out;
}

}  // namespace zintra
