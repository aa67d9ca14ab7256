/*
 * Tests how MAC shapes and whole schedules are validated, how fresh labels are handed out and how
 * rows are counted. Small helpers build single steps; a MAC passes its own shape check first, and
 * PqcWiring::create then checks labels across steps and draws intermediate labels from a counter
 * that the caller owns. Errors are compared as text, so both the wording and the order of the
 * checks are fixed here.
 */
#include "chiplets/ntt/wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zintra {
namespace {

const NttParams DSA = NTT_REGISTERED_PARAMS[1];

WiringStep ntt(PolyLabel in, PolyLabel out, bool inverse, std::optional<PolyLabel> addend = {},
               bool sign = false) {
  return {NttStep{addend, in, out, inverse, sign}};
}
WiringStep add(PolyLabel l, PolyLabel r, PolyLabel o) { return {AddStep{l, r, o}}; }
WiringStep mac(std::vector<std::vector<PolyLabel>> a, std::vector<PolyLabel> t,
               std::vector<PolyLabel> o) {
  // One zero sign per term. The shape must be valid, because the result is unwrapped at once.
  std::vector<uint8_t> signs(t.size(), 0);
  return {MacSpec::create(std::move(a), std::move(t), std::move(signs), std::move(o)).value()};
}

template <class T>
std::string error_of(const Result<T>& r) {
  // Success gives "ok", so one expected string can stand for either outcome.
  return r.ok() ? "ok" : r.error().text + ": " + r.error().text2;
}

TEST(NttWiringTest, MacShapeErrors) {
  const std::string empty = "ntt_chiplet: MAC needs at least one output and one term";
  const std::string shape =
      "ntt_chiplet: MAC needs a[output][term], one sign per term and one output per row of a";
  struct Case {
    std::vector<std::vector<PolyLabel>> a;
    std::vector<PolyLabel> terms;
    std::vector<uint8_t> signs;
    std::vector<PolyLabel> outputs;
    std::string expected;
  };
  // A matrix without rows and a single row without terms both count as empty, even where the
  // lengths agree.
  const std::vector<Case> cases = {
      {{{1}}, {2}, {0}, {3}, "ok"},
      {{}, {2}, {0}, {}, empty},
      {{{}}, {}, {}, {3}, empty},
      {{{1}, {4}}, {2}, {0}, {3}, shape},     // a row without an output
      {{{1}}, {2}, {}, {3}, shape},           // no sign
      {{{1, 4}}, {2}, {0}, {3}, shape},       // row longer than the terms
      {{{1}}, {2}, {7}, {3}, "ok"},           // sign bytes are not checked here
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(error_of(MacSpec::create(c.a, c.terms, c.signs, c.outputs)), c.expected) << i;
  }
}

TEST(NttWiringTest, ReadsAndWritesInStepOrder) {
  // The addend comes before the input, and a MAC lists its matrix row by row before the terms.
  EXPECT_EQ(ntt(4, 5, true, 9).reads(), (std::vector<PolyLabel>{9, 4}));
  EXPECT_EQ(ntt(4, 5, false).reads(), (std::vector<PolyLabel>{4}));
  EXPECT_EQ(ntt(4, 5, false).writes(), (std::vector<PolyLabel>{5}));
  const WiringStep m = mac({{1, 2}, {3, 4}}, {5, 6}, {7, 8});
  EXPECT_EQ(m.reads(), (std::vector<PolyLabel>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m.writes(), (std::vector<PolyLabel>{7, 8}));
  EXPECT_EQ(add(1, 2, 3).reads(), (std::vector<PolyLabel>{1, 2}));
}

TEST(NttWiringTest, ScheduleErrorsInCheckOrder) {
  const std::string reads = "ntt_chiplet: schedule reads a polynomial label twice";
  const std::string writes = "ntt_chiplet: schedule writes a polynomial label twice";
  const std::string own = "ntt_chiplet: step reads its own output label";
  struct Case {
    std::vector<WiringStep> steps;
    std::string expected;
  };
  // Repeated reads are reported first, then repeated writes, then a step reading its own output,
  // so a schedule that breaks two rules names the earlier one. A label may be written by one step
  // and read by another, as 3 is in the last case.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{mac({{1}, {2}, {3}, {4}}, {5}, {6, 7, 8, 9})}, "ok"},
      {{mac({{1}, {1}}, {5}, {6, 7})}, reads},          // matrix repeats a label
      {{mac({{5}}, {5}, {6})}, reads},                  // term also in the matrix
      {{add(1, 2, 9), ntt(3, 9, false)}, writes},       // each valid alone
      {{mac({{1}}, {2}, {3}), mac({{4}}, {5}, {3})}, writes},
      {{add(1, 2, 1)}, own},
      {{ntt(4, 5, true, 5)}, own},                      // addend equals the output
      {{add(1, 2, 1), add(1, 3, 4)}, reads},            // breaks reads and own output
      {{add(1, 2, 1), add(5, 6, 1)}, writes},           // breaks writes and own output
      {{add(1, 2, 3), ntt(3, 4, false)}, "ok"},         // chaining steps is allowed
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    uint32_t next = 100;
    EXPECT_EQ(error_of(PqcWiring::create(DSA, cases[i].steps, next)), cases[i].expected) << i;
  }
}

TEST(NttWiringTest, FreshLabelsAndTheCounterBoundary) {
  struct Case {
    uint64_t log_n;
    bool inverse;
    uint64_t taken;
  };
  // The log_n layers need log_n - 1 labels between them, since the last forward layer writes the
  // output itself; an inverse step needs one more for its scale rows. For log_n = 8 that is 7 and
  // 8, for log_n = 1 it is 0 and 1.
  for (const Case& c : std::vector<Case>{{8, false, 7}, {8, true, 8}, {7, false, 6},
                                         {7, true, 7}, {1, false, 0}, {1, true, 1}}) {
    NttParams p = DSA;
    p.log_n = c.log_n;
    uint32_t next = 10;
    Result<PqcWiring> w = PqcWiring::create(p, {ntt(1, 2, c.inverse)}, next);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(next, 10 + c.taken) << c.log_n << " " << c.inverse;
    ASSERT_EQ(w->labels.size(), 1u);
    for (uint64_t i = 0; i < c.taken; ++i) EXPECT_EQ(w->labels[0][i], 10 + i);
  }
  // Label 65,535 is the last one: one inverse step with log_n 1 takes exactly one label.
  NttParams one = DSA;
  one.log_n = 1;
  // The counter is wider than the label range, so it can rest at 65,536 once the last label is
  // taken.
  uint32_t next = 65535;
  Result<PqcWiring> last = PqcWiring::create(one, {ntt(1, 2, true)}, next);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->labels[0], (std::vector<PolyLabel>{65535}));
  EXPECT_EQ(next, 65536u);
  Result<PqcWiring> over = PqcWiring::create(one, {ntt(1, 2, true)}, next);
  EXPECT_EQ(error_of(over), "pqc_wiring: coef bus labels exhausted: 65535 polynomials per composite");
  EXPECT_EQ(next, 65536u);
  // Labels taken before the failing one stay taken.
  next = 65534;
  // Seven labels are wanted: 65,534 and 65,535 are given out, and the third request fails.
  EXPECT_FALSE(PqcWiring::create(DSA, {ntt(1, 2, false)}, next).ok());
  EXPECT_EQ(next, 65536u);
}

TEST(NttWiringTest, RowCountsAndMacOutputs) {
  struct Case {
    std::vector<WiringStep> steps;
    uint64_t rows;
    uint64_t outputs;
  };
  // A MAC has 256 rows per output and term, so 1 output with 2 terms gives 512 and 3 outputs with
  // 1 term give 768. The output count is the largest of a single step, 3 in the last case, and not
  // the sum 4.
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{ntt(1, 2, true)}, 1280, 0},
      {{ntt(1, 2, false)}, 1024, 0},
      {{add(1, 2, 3)}, 256, 0},
      {{mac({{1}, {2}, {3}, {4}}, {5}, {6, 7, 8, 9})}, 1024, 4},
      {{mac({{1, 2}}, {3, 4}, {5}), mac({{6}, {7}, {8}}, {9}, {10, 11, 12}), add(13, 14, 15)},
       512 + 768 + 256, 3},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    uint32_t next = 100;
    Result<PqcWiring> w = PqcWiring::create(DSA, cases[i].steps, next);
    ASSERT_TRUE(w.ok()) << i;
    EXPECT_EQ(w->row_count(), cases[i].rows) << i;
    EXPECT_EQ(w->max_mac_outputs(), cases[i].outputs) << i;
  }
}

}  // namespace
}  // namespace zintra
