/*
 * Pins down the column layout and the fixed columns of the NTT chiplet for hand-built schedules. A
 * wiring is built first, the layout is computed from the modulus and that wiring and pushed into a
 * column builder, and the schedule tests then pass wiring and layout to layout_ntt_schedule. The
 * layout test compares offsets and counts, while the schedule tests check which rows hold which
 * values and which neighbouring runs or blocks merge. Wiring and layout must belong together,
 * because the fixed columns take their ids from the layout.
 */
#include "chiplets/ntt/layout.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "chiplets/ntt/schedule.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

// Set 0 has q = 3329, which needs w = 12 bits, and set 1 has q = 8380417, which needs w = 23; the
// expected numbers below depend on this order.
const NttParams KEM = NTT_REGISTERED_PARAMS[0];
const NttParams DSA = NTT_REGISTERED_PARAMS[1];

// The schedule of the registered chiplet with k MAC outputs: a = [[1] .. [k]], term k + 1,
// outputs k + 2 .. 2k + 1.
PqcWiring registered_wiring(const NttParams& p, uint64_t k) {
  std::vector<WiringStep> steps;
  if (k > 0) {
    std::vector<std::vector<PolyLabel>> a;
    std::vector<PolyLabel> outputs;
    for (uint64_t o = 0; o < k; ++o) {
      a.push_back({static_cast<PolyLabel>(o + 1)});
      outputs.push_back(static_cast<PolyLabel>(k + 2 + o));
    }
    steps.push_back({MacSpec::create(a, {static_cast<PolyLabel>(k + 1)}, {0}, outputs).value()});
  }
  // The step uses labels 1 .. 2k + 1, so the counter for fresh labels starts right after them: for
  // k = 4 the step ends at 9 and next is 10.
  uint32_t next = static_cast<uint32_t>(2 * k + 2);
  return PqcWiring::create(p, std::move(steps), next).value();
}

// Fresh labels start at 100, clear of the small labels written by hand. The steps must form a
// valid schedule, because the result is unwrapped at once.
PqcWiring wiring_of(const NttParams& p, std::vector<WiringStep> steps) {
  uint32_t next = 100;
  return PqcWiring::create(p, std::move(steps), next).value();
}

struct Pushed {
  NttLayout layout;
  ColumnLayout columns;
};

Pushed pushed(const NttParams& p, const PqcWiring& wiring) {
  ColumnLayoutBuilder b;
  NttLayout l = NttLayout::compute(p.q, wiring);
  l.push(b);
  return {l, b.finish().value()};
}

uint64_t total(const std::vector<BitRange>& slices) {
  uint64_t t = 0;
  for (const BitRange& s : slices) t += s.width;
  return t;
}

TEST(NttLayoutTest, SliceOffsetsAndWidths) {
  struct Case {
    NttParams p;
    uint64_t k;
    uint64_t w, mul_first, mul_bits, sums, carries, product, reduce_bits, qsums, qcarries;
    uint64_t total_bits, words, physical, virtual_cols;
  };
  // Only k changes among the DSA rows: the bit area stays at 3,079 bits, and each further MAC
  // output adds one accumulator and two flag columns, so 129 grows to 135 for two more outputs.
  const std::vector<Case> cases = {
      {KEM, 0, 12, 261, 441, 10, 11, 24, 189, 2, 3, 915, 29, 49, 948},
      {DSA, 4, 23, 492, 1607, 21, 22, 46, 934, 9, 10, 3079, 97, 129, 3136},
      {DSA, 6, 23, 492, 1607, 21, 22, 46, 934, 9, 10, 3079, 97, 135, 3142},
      {DSA, 8, 23, 492, 1607, 21, 22, 46, 934, 9, 10, 3079, 97, 141, 3148},
  };
  for (const Case& c : cases) {
    const Pushed r = pushed(c.p, registered_wiring(c.p, c.k));
    const NttLayout& l = r.layout;
    const uint64_t w = c.w;
    EXPECT_EQ(l.w, w);
    EXPECT_EQ(l.m, c.k);
    // The fixed part of the bit area.
    const std::vector<uint64_t> firsts = {
        l.lhs_bits, l.rhs_bits, l.factor_bits, l.mul_in_bits, l.addend_bits, l.sum_bits,
        l.sum_mod.raw_sum, l.sum_mod.raw_carries, l.sum_mod.wrapped_sum,
        l.sum_mod.wrapped_carries, l.sum_mod.wrap, l.sum_mod.check_result,
        l.sum_mod.check_borrows, l.diff_bits, l.diff_mod.raw_sum, l.diff_mod.check_borrows,
        l.diff_check_result, l.diff_check_borrows};
    // The first six slices are w bits each, then come the two modular blocks. For w = 12, sum_mod
    // starts at 72, diff_bits at 148 and diff_check_borrows at 248; the last is w + 1 = 13 bits
    // wide, which puts the multiplier at 261.
    const std::vector<uint64_t> expected = {0,          w,          2 * w,      3 * w,
                                            4 * w,      5 * w,      6 * w,      7 * w,
                                            8 * w + 1,  9 * w + 1,  10 * w + 2, 10 * w + 3,
                                            11 * w + 3, 12 * w + 4, 13 * w + 4, 18 * w + 7,
                                            19 * w + 8, 20 * w + 8};
    EXPECT_EQ(firsts, expected) << w;
    EXPECT_EQ(l.pp0_bits, c.mul_first);
    // A w by w product keeps w - 2 running sums and w - 1 carries, as its last sum is the product
    // itself: 10 and 11 for w = 12.
    EXPECT_EQ(l.mul_sums.size(), c.sums);
    EXPECT_EQ(l.mul_carries.size(), c.carries);
    EXPECT_EQ(l.product_bits + c.product, c.mul_first + c.mul_bits);
    EXPECT_EQ(w + total(l.mul_sums) + total(l.mul_carries) + c.product, c.mul_bits);
    EXPECT_EQ(l.quotient_bits, c.mul_first + c.mul_bits);
    EXPECT_EQ(l.remainder_bits, l.quotient_bits + w);
    EXPECT_EQ(l.qmul_bits, l.remainder_bits + w);
    // The quotient is multiplied by the constant q, so these counts follow from the set bits of q
    // and not from w: 3329 has four, giving 2 sums and 3 carries, and 8380417 has eleven, giving 9
    // and 10.
    EXPECT_EQ(l.qmul_sums.size(), c.qsums);
    EXPECT_EQ(l.qmul_carries.size(), c.qcarries);
    EXPECT_EQ(l.total_bits - l.qmul_bits, c.reduce_bits);
    EXPECT_EQ(l.rem_check_borrows + w + 1, l.total_bits);
    EXPECT_EQ(l.total_bits, c.total_bits);
    // 915 bits round up to 29 words, which expose 928 virtual bit columns; the last 13 of them
    // belong to no slice.
    EXPECT_EQ(l.bit_words, c.words);
    EXPECT_EQ(l.add_widths, (std::array<uint64_t, 4>{w, w + 1, w, w + 1}));
    EXPECT_EQ(l.add_block_width, 6 * w + 4);
    // Slices are laid end to end inside each list.
    for (const std::vector<BitRange>* list : {&l.mul_sums, &l.mul_carries, &l.qmul_sums,
                                              &l.qmul_carries})
      for (size_t i = 1; i < list->size(); ++i)
        EXPECT_EQ((*list)[i].first, (*list)[i - 1].first + (*list)[i - 1].width);
    // Column ids follow the bit area.
    const uint64_t v = 32 * c.words;
    EXPECT_EQ(l.value_in1, v);
    EXPECT_EQ(l.twiddle, v + 4);
    EXPECT_EQ(l.mac_acc, (ColRange{v + 5, c.k}));
    EXPECT_EQ(l.poly_in1, v + 5 + c.k);
    EXPECT_EQ(l.pos2, v + 9 + c.k);
    EXPECT_EQ(l.flag(FLAG_INVERSE), v + 10 + c.k);
    EXPECT_EQ(l.flag(FLAG_MAC_CONTINUE), v + 19 + c.k);
    EXPECT_EQ(l.out_select, (ColRange{v + 20 + c.k, c.k}));
    EXPECT_EQ(l.out_accumulate, (ColRange{v + 20 + 2 * c.k, c.k}));
    // A bit word is one physical column but 32 virtual ones: with k = 4 that is 97 + 9 + 5 + 18 =
    // 129 against 3,104 + 9 + 5 + 18 = 3,136.
    EXPECT_EQ(r.columns.column_layout.size(), c.physical);
    EXPECT_EQ(r.columns.expander.virtual_count, c.virtual_cols);
    EXPECT_EQ(l.virtual_width(), c.virtual_cols);
    // Four expansion entries.
    const std::vector<ExpansionEntry>& e = r.columns.expander.entries;
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].kind, ExpansionKind::ExpandBits);
    EXPECT_EQ(e[0].storage, ColumnType::B32);
    EXPECT_EQ(e[0].count, c.words);
    EXPECT_EQ(e[1].kind, ExpansionKind::PassThrough);
    EXPECT_EQ(e[1].storage, ColumnType::B32);
    EXPECT_EQ(e[1].count, 5 + c.k);
    EXPECT_EQ(e[2].kind, ExpansionKind::PassThrough);
    EXPECT_EQ(e[2].storage, ColumnType::B16);
    EXPECT_EQ(e[2].count, 5u);
    EXPECT_EQ(e[3].kind, ExpansionKind::ControlBits);
    EXPECT_EQ(e[3].count, 10 + 2 * c.k);
  }
}

B128 v(uint64_t x) { return B128(x, 0); }

std::vector<B128> vs(std::vector<uint64_t> xs) {
  std::vector<B128> out;
  for (uint64_t x : xs) out.push_back(v(x));
  return out;
}

// A column of another shape gives the shared empty list, so a size check fails instead of a null
// pointer being read. The reference points into f, so the column must outlive it.
const std::vector<Segment>& segments_of(const FixedColumn& f) {
  static const std::vector<Segment> none;
  const FixedShape::Segments* s = f.shape.as<FixedShape::Segments>();
  return s ? s->segments : none;
}

bool empty_sparse(const FixedColumn& f) {
  const FixedShape::Sparse* s = f.shape.as<FixedShape::Sparse>();
  return s && s->pairs.empty();
}

bool operator_eq(const Segment& a, const Segment& b) {
  return a.stride == b.stride && a.count == b.count && a.origin == b.origin && a.values == b.values;
}

// On a size mismatch ASSERT_EQ leaves only this helper, which keeps the loop inside both lists;
// the calling test goes on.
void expect_segments(const FixedColumn& f, const std::vector<Segment>& expected, const char* name) {
  const std::vector<Segment>& got = segments_of(f);
  ASSERT_EQ(got.size(), expected.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(operator_eq(got[i], expected[i])) << name << " " << i;
}

TEST(NttScheduleTest, EmptyScheduleIsSixteenEmptySparseColumns) {
  const Pushed r = pushed(KEM, registered_wiring(KEM, 0));
  const std::vector<FixedColumn> fixed = layout_ntt_schedule(registered_wiring(KEM, 0), r.layout);
  ASSERT_EQ(fixed.size(), 16u);
  for (const FixedColumn& f : fixed) EXPECT_TRUE(empty_sparse(f)) << f.col_idx;
}

TEST(NttScheduleTest, RegisteredMacColumns) {
  const PqcWiring wiring = registered_wiring(DSA, 4);
  const NttLayout l = pushed(DSA, wiring).layout;
  const std::vector<FixedColumn> fixed = layout_ntt_schedule(wiring, l);
  ASSERT_EQ(fixed.size(), 24u);
  // The result has a fixed order, and the indices used in the schedule tests rely on it: 0 is the
  // twiddle, 1 to 5 are labels and positions, 6 + f is flag f, and the two per-output groups start
  // at 16 and 20.
  std::vector<uint64_t> ids = {l.twiddle, l.poly_in1, l.poly_in2, l.poly_out, l.pos1, l.pos2};
  for (uint64_t f = 0; f < NTT_FLAG_COUNT; ++f) ids.push_back(l.flags[f]);
  for (uint64_t o = 0; o < 4; ++o) ids.push_back(l.out_select.at(o));
  for (uint64_t o = 0; o < 4; ++o) ids.push_back(l.out_accumulate.at(o));
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(fixed[i].col_idx, ids[i]) << i;
  // The 1,024 rows are 256 coefficients times 4 outputs, with row 4k + o for coefficient k and
  // output o. Coefficient 0 has no segment, because a run of zeros is not stored, which leaves 255
  // runs.
  std::vector<Segment> positions;
  for (uint64_t k = 1; k < 256; ++k) positions.push_back({1, 4, 4 * k, {v(k)}});
  expect_segments(fixed[4], positions, "pos1");
  expect_segments(fixed[5], positions, "pos2");
  // Row r holds values[r mod 4]: row 5 is coefficient 1 of output 1, so it carries input label 2,
  // the shared term 5 and output label 7.
  expect_segments(fixed[1], {{4, 256, 0, vs({1, 2, 3, 4})}}, "poly_in1");
  expect_segments(fixed[2], {{4, 256, 0, vs({5, 5, 5, 5})}}, "poly_in2");
  expect_segments(fixed[3], {{4, 256, 0, vs({6, 7, 8, 9})}}, "poly_out");
  expect_segments(fixed[6 + FLAG_MAC], {{1, 1024, 0, {v(1)}}}, "mac");
  expect_segments(fixed[6 + FLAG_SEL_IN1], {{1, 1024, 0, {v(1)}}}, "sel_in1");
  expect_segments(fixed[6 + FLAG_MAC_CONTINUE], {{1, 1023, 0, {v(1)}}}, "mac_continue");
  // The shared term is selected once per coefficient, on the first of its four rows, and term_hold
  // is set on each row of the group but the last.
  expect_segments(fixed[6 + FLAG_SEL_IN2], {{4, 256, 0, vs({1, 0, 0, 0})}}, "sel_in2");
  expect_segments(fixed[6 + FLAG_SEL_OUT1], {{4, 256, 0, vs({1, 1, 1, 1})}}, "sel_out1");
  expect_segments(fixed[6 + FLAG_TERM_HOLD], {{4, 256, 0, vs({1, 1, 1, 0})}}, "term_hold");
  for (uint64_t o = 0; o < 4; ++o) {
    std::vector<uint64_t> unit(4, 0);
    unit[o] = 1;
    expect_segments(fixed[16 + o], {{4, 256, 0, vs(unit)}}, "out_select");
    EXPECT_TRUE(empty_sparse(fixed[20 + o])) << o;
  }
  for (size_t i : {size_t{0}, size_t{6 + FLAG_SIGN}, size_t{6 + FLAG_INVERSE},
                   size_t{6 + FLAG_SCALE_ZERO}, size_t{6 + FLAG_SEL_OUT2}})
    EXPECT_TRUE(empty_sparse(fixed[i])) << i;
}

WiringStep ntt(PolyLabel in, PolyLabel out, bool inverse, std::optional<PolyLabel> addend = {},
               bool sign = false) {
  return {NttStep{addend, in, out, inverse, sign}};
}

TEST(NttScheduleTest, RunsAndBlocksMerge) {
  // Two inverse steps with different addends and one sign: one block per row-record column
  // with count 2, label runs per step.
  {
    // An inverse step takes 1,280 rows: 8 layers of 128, then 256 scale rows.
    const PqcWiring wiring = wiring_of(DSA, {ntt(1, 2, true, 3), ntt(4, 5, true, 6)});
    const NttLayout l = pushed(DSA, wiring).layout;
    const std::vector<FixedColumn> fixed = layout_ntt_schedule(wiring, l);
    const std::vector<Segment>& pos1 = segments_of(fixed[4]);
    ASSERT_EQ(pos1.size(), 1u);
    EXPECT_EQ(pos1[0].stride, 1280u);
    EXPECT_EQ(pos1[0].count, 2u);
    const std::vector<Segment>& sel_in1 = segments_of(fixed[6 + FLAG_SEL_IN1]);
    ASSERT_EQ(sel_in1.size(), 1u);
    EXPECT_EQ(sel_in1[0].count, 2u);
    // poly_in1: step 1 input 1 then its 7 intermediates, then addend 3 over the scale rows;
    // step 2 likewise with its own labels, 100 .. 115 taken in order.
    const std::vector<Segment>& in1 = segments_of(fixed[1]);
    // Each step gives eight layer runs and one scale run, so entries 0 to 8 belong to the first
    // step and 9 to 17 to the second.
    ASSERT_EQ(in1.size(), 18u);
    EXPECT_TRUE(operator_eq(in1[0], {1, 128, 0, {v(1)}}));
    EXPECT_TRUE(operator_eq(in1[1], {1, 128, 128, {v(100)}}));
    EXPECT_TRUE(operator_eq(in1[8], {1, 256, 1024, {v(3)}}));
    EXPECT_TRUE(operator_eq(in1[9], {1, 128, 1280, {v(4)}}));
    EXPECT_TRUE(operator_eq(in1[17], {1, 256, 2304, {v(6)}}));
    const std::vector<Segment>& in2 = segments_of(fixed[2]);
    ASSERT_EQ(in2.size(), 18u);
    // The last layer writes label 107 at rows 896 .. 1,023; the scale rows read it back through
    // the second port and write the step's output 2.
    EXPECT_TRUE(operator_eq(in2[8], {1, 256, 1024, {v(107)}}));
    const std::vector<Segment>& out = segments_of(fixed[3]);
    ASSERT_EQ(out.size(), 18u);
    EXPECT_TRUE(operator_eq(out[7], {1, 128, 896, {v(107)}}));
    EXPECT_TRUE(operator_eq(out[8], {1, 256, 1024, {v(2)}}));
  }
  // A forward and an inverse step make two runs; the forward step's last layer writes its
  // output.
  {
    const PqcWiring wiring = wiring_of(DSA, {ntt(1, 2, false), ntt(3, 4, true)});
    const NttLayout l = pushed(DSA, wiring).layout;
    const std::vector<FixedColumn> fixed = layout_ntt_schedule(wiring, l);
    const std::vector<Segment>& pos1 = segments_of(fixed[4]);
    ASSERT_EQ(pos1.size(), 2u);
    EXPECT_EQ(pos1[0].stride, 1024u);
    EXPECT_EQ(pos1[1].origin, 1024u);
    EXPECT_EQ(pos1[1].stride, 1280u);
    const std::vector<Segment>& out = segments_of(fixed[3]);
    EXPECT_TRUE(operator_eq(out[7], {1, 128, 896, {v(2)}}));
    // No addend: the scale rows read nothing on the first port and pin value_in1 to zero.
    EXPECT_EQ(segments_of(fixed[1]).size(), 16u);
    const std::vector<Segment>& zero = segments_of(fixed[6 + FLAG_SCALE_ZERO]);
    ASSERT_EQ(zero.size(), 1u);
    // The block begins with the inverse step at row 1,024, not at that step's first scale row,
    // 1,024 + 1,024 = 2,048.
    EXPECT_EQ(zero[0].origin, 1024u);
  }
  // Two MAC steps: mac and sel_in1 merge into one run, mac_continue stays two.
  {
    // Two outputs of one term each, so a step takes 2 * 256 = 512 rows.
    auto mac = [](PolyLabel base) {
      return WiringStep{MacSpec::create({{base}, {static_cast<PolyLabel>(base + 1)}},
                                        {static_cast<PolyLabel>(base + 2)}, {1},
                                        {static_cast<PolyLabel>(base + 3),
                                         static_cast<PolyLabel>(base + 4)})
                            .value()};
    };
    const PqcWiring wiring = wiring_of(DSA, {mac(1), mac(10)});
    const NttLayout l = pushed(DSA, wiring).layout;
    const std::vector<FixedColumn> fixed = layout_ntt_schedule(wiring, l);
    expect_segments(fixed[6 + FLAG_MAC], {{1, 1024, 0, {v(1)}}}, "mac");
    expect_segments(fixed[6 + FLAG_SEL_IN1], {{1, 1024, 0, {v(1)}}}, "sel_in1");
    // Row 511 ends the first step and stays clear, and this gap keeps the two runs apart; mac has
    // no gap at row 512 and grows to 1,024.
    expect_segments(fixed[6 + FLAG_MAC_CONTINUE], {{1, 511, 0, {v(1)}}, {1, 511, 512, {v(1)}}},
                    "mac_continue");
    expect_segments(fixed[6 + FLAG_SIGN], {{2, 256, 0, vs({1, 1})}, {2, 256, 512, vs({1, 1})}},
                    "sign");
    // pos runs of the second step start a new segment: the last run of the first step holds
    // 255, the second step's first run 1.
    EXPECT_EQ(segments_of(fixed[4]).size(), 510u);
  }
  // Adds: one block per row-record column for the run, labels per step.
  {
    const PqcWiring wiring =
        wiring_of(DSA, {WiringStep{AddStep{1, 2, 3}}, WiringStep{AddStep{4, 5, 6}}});
    const NttLayout l = pushed(DSA, wiring).layout;
    const std::vector<FixedColumn> fixed = layout_ntt_schedule(wiring, l);
    // An add step fills 256 rows. Two in a row share one block, whose 256 ones are stored once and
    // repeated at rows 0 and 256.
    const std::vector<Segment>& tw = segments_of(fixed[0]);
    ASSERT_EQ(tw.size(), 1u);
    EXPECT_TRUE(operator_eq(tw[0], {256, 2, 0, std::vector<B128>(256, v(1))}));
    EXPECT_TRUE(empty_sparse(fixed[6 + FLAG_SEL_OUT2]));
    expect_segments(fixed[3], {{1, 256, 0, {v(3)}}, {1, 256, 256, {v(6)}}}, "poly_out");
  }
}

TEST(NttScheduleTest, ShortFreshLabelListAborts) {
  PqcWiring wiring = wiring_of(DSA, {ntt(1, 2, false)});
  // The forward step takes 7 fresh labels. With one removed the layout still computes, and the
  // abort comes from the schedule when it looks up the last label.
  wiring.labels[0].pop_back();
  const NttLayout l = pushed(DSA, wiring).layout;
  EXPECT_ABORT(layout_ntt_schedule(wiring, l), "ntt fresh label index out of range");
}

// push_run takes the first row, the length and the value; push_block takes the values, the repeat
// count and the origin.
TEST(NttScheduleTest, PushFixedSegmentAndTabulate) {
  FixedSegments s;
  s.push_run(0, 4, 7);
  s.push_run(4, 2, 7);   // same value, adjacent: grows
  s.push_run(6, 0, 7);   // nothing
  s.push_run(6, 3, 0);   // nothing
  s.push_run(7, 1, 7);   // gap: new segment
  s.push_run(8, 1, 5);   // other value: new segment
  s.push_block(vs({0, 0}), 3, 9);  // all zero: nothing
  s.push_block(vs({7}), 1, 9);     // a block is appended, never merged into
  ASSERT_EQ(s.segments.size(), 4u);
  EXPECT_TRUE(operator_eq(s.segments[0], {1, 6, 0, {v(7)}}));
  EXPECT_TRUE(operator_eq(s.segments[1], {1, 1, 7, {v(7)}}));
  EXPECT_TRUE(operator_eq(s.segments[2], {1, 1, 8, {v(5)}}));
  EXPECT_TRUE(operator_eq(s.segments[3], {1, 1, 9, {v(7)}}));
  // The block at row 9 has the same stored form as a run of length 1, so the run over rows 10 and
  // 11 extends it to count 3.
  s.push_run(10, 2, 7);  // a later run grows any stride-1 segment of its value
  ASSERT_EQ(s.segments.size(), 4u);
  EXPECT_TRUE(operator_eq(s.segments[3], {1, 3, 9, {v(7)}}));
  // Row r is passed on as (r / d, r mod d): with d = 3, row 4 gives j = 1 and o = 1, thus 11.
  EXPECT_EQ(tabulate_row_fn(6, 3, [](uint64_t j, uint64_t o) { return 10 * j + o; }),
            vs({0, 1, 2, 10, 11, 12}));
  EXPECT_ABORT(tabulate_row_fn(4, 0, [](uint64_t, uint64_t) -> uint64_t { return 0; }),
               "tabulate_row_fn: d must be non-zero");
}

}  // namespace
}  // namespace zintra
