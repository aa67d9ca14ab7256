// The integer arithmetic kernel: its builder against the column map and the slice lengths,
// its round values against the chiplet's roots evaluated from the AST on random rows at every
// point, and whole sumchecks with the selected kernel against the generic engine.
#include "chiplets/arith/arith_kernel.h"

#include <gtest/gtest.h>

#include "chiplets/arith/arith_chiplet.h"
#include "chiplets/selection.h"
#include "field/basis.h"
#include "statement/lowering.h"
#include "sumcheck/prove_checks.h"
#include "support/ast_eval.h"
#include "support/expect_abort.h"
#include "support/random.h"
#include "testkit/int_arith_witness.h"

namespace zintra {
namespace {

using sumcheck_test::expect_same;
using sumcheck_test::run_in;

// Both definitions are built once, on the first call, and live until the program ends, so callers
// may keep the reference. Only 32 is told apart: any other width gets the 64-bit definition.
const ChipletDef& def_of(uint64_t n) {
  static const ChipletDef d32 = *arithmetic_chiplet_factory(32);
  static const ChipletDef d64 = *arithmetic_chiplet_factory(64);
  return n == 32 ? d32 : d64;
}

// Every virtual column at the current row: column c -> source 3c + 1; next-row keys as well.
SourceColumnMap::Table full_map(uint64_t n) {
  // No two keys share a source, so a mixed-up column or row shows as a wrong id. Column 5, for
  // example, maps to 16 for the current row and 17 for the next; multiples of 3 stay unused.
  SourceColumnMap::Table m;
  for (uint64_t c = 0; c < 4 * n + 12; ++c) {
    m[ColumnRef{c, false}] = 3 * c + 1;
    m[ColumnRef{c, true}] = 3 * c + 2;
  }
  return m;
}

TEST(ArithKernelTest, Builder) {
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    test_support::Rng rng(n);
    const uint64_t roots = 13 * n + 29;
    const std::vector<B128> coeffs = rng.b128s(roots);
    std::vector<uint64_t> offsets(roots + 1);
    // The offsets are all distinct, so the covered range checked below identifies the exact
    // entries it was read from.
    for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = 2 * i + 5;
    const SourceColumnMap::Table full = full_map(n);
    const std::span<const B128> c(coeffs);
    const std::span<const uint64_t> o(offsets);

    const uint64_t flags = 4 * n + 6;
    // At least one column from each run the kernel reads: the n-bit runs starting at 0, n, 2n and
    // 3n, then the first and last of the six flags. Columns 4n to 4n + 5 are not listed, since the
    // 4n + 6 sources counted below are just the 4n bits and the 6 flags.
    const std::vector<uint64_t> missing = {0,         n + 7, 2 * n + n - 1, 3 * n,
                                           4 * n - 1, flags, flags + 5};
    for (uint64_t col : missing) {
      SourceColumnMap::Table m = full;
      m.erase(ColumnRef{col, false});
      EXPECT_EQ(int_arith_kernel_builder(n, SourceColumnMap(m), c, o), nullptr) << col;
    }
    {
      SourceColumnMap::Table m = full;  // an id past 32 bits
      // Source ids are handed out as uint32_t, so 2^32 cannot be represented and the builder has
      // to decline the table.
      m[ColumnRef{n + 1, false}] = uint64_t{1} << 32;
      EXPECT_EQ(int_arith_kernel_builder(n, SourceColumnMap(m), c, o), nullptr);
    }
    const SourceColumnMap map(full);
    // Either slice is refused when one entry short. The last covered root is 13n + 27, which takes
    // 13n + 28 coefficients, and its end takes 13n + 29 offsets: 444 and 445 for n = 32.
    EXPECT_EQ(int_arith_kernel_builder(n, map, c.first(13 * n + 27), o), nullptr);
    EXPECT_EQ(int_arith_kernel_builder(n, map, c, o.first(13 * n + 28)), nullptr);
    // In the n = 64 pass the map and both slices are long enough for a 48-bit layout too (204
    // columns out of 268), so there the width alone decides.
    EXPECT_EQ(int_arith_kernel_builder(48, map, c, o), nullptr);

    const auto built = int_arith_kernel_builder(n, map, c.first(13 * n + 28), o.first(13 * n + 29));
    ASSERT_NE(built, nullptr);
    const auto& k = dynamic_cast<const IntArithKernel&>(*built);
    // For n = 32 the range runs from 2 * 27 + 5 = 59 to 2 * 444 + 5 = 893. The end is the offset
    // that follows the last covered root.
    EXPECT_EQ(k.covered_term_indices().start, offsets[27]);
    EXPECT_EQ(k.covered_term_indices().end, offsets[13 * n + 28]);
    ASSERT_EQ(k.alpha_lanes().size(), 13 * n + 1);
    for (uint64_t j = 0; j < 13 * n + 1; ++j)
      EXPECT_EQ(k.alpha_lanes()[j], LaneRow::broadcast(coeffs[27 + j])) << j;
    EXPECT_EQ(k.a_bit_sources()[5], 3 * 5 + 1u);
    EXPECT_EQ(k.carry_bit_sources()[n - 1], 3 * (4 * n - 1) + 1);
    EXPECT_EQ(k.flag_sources()[4], 3 * (flags + 4) + 1);
    const std::span<const uint32_t> ids = k.source_indices();
    EXPECT_EQ(ids.size(), 4 * n + 6);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_FALSE(k.supports_direct_round(0, {}));
    EXPECT_FALSE(k.supports_direct_round(1, {}));

    // Two columns on one source: listed once, read through both.
    SourceColumnMap::Table shared = full;
    // Bit 2 of a and bit 2 of b now both read source 7. The source list shrinks by one, while the
    // per-bit lists still hold one entry per bit and repeat the id.
    shared[ColumnRef{n + 2, false}] = shared[ColumnRef{2, false}];
    const auto twice = int_arith_kernel_builder(n, SourceColumnMap(shared), c, o);
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->source_indices().size(), 4 * n + 5);
    const auto& kt = dynamic_cast<const IntArithKernel&>(*twice);
    EXPECT_EQ(kt.a_bit_sources()[2], kt.b_bit_sources()[2]);

    // This state carries the kernel's own ids but does not come from its new_round_state(), and
    // evaluate_round must abort on it rather than use it.
    KernelRoundState other(ids);
    std::vector<LaneRow> out(16);
    EXPECT_ABORT(k.evaluate_round({}, {}, 2, out, 0, other), "ki01");
  }
  // Called directly, the constructor aborts on bad lengths instead of returning null. The
  // coefficient count is right here (13 * 32 + 1 = 417), so the short third list is what fires;
  // the next call swaps the two roles.
  EXPECT_ABORT(IntArithKernel(32, std::vector<uint64_t>(32), std::vector<uint64_t>(32),
                              std::vector<uint64_t>(31), std::vector<uint64_t>(32), {},
                              std::vector<B128>(417), 0, 1),
               "IntArithKernel: bit source list length 31 != bit width (32)");
  EXPECT_ABORT(IntArithKernel(32, std::vector<uint64_t>(32), std::vector<uint64_t>(32),
                              std::vector<uint64_t>(32), std::vector<uint64_t>(32), {},
                              std::vector<B128>(416), 0, 1),
               "IntArithKernel: alpha length 416 != 13n+1 (417)");
}

// x_w: the canonical integer w in the internal basis (x_(2k+1) = x_(2k) + 1).
std::vector<LaneRow> point_table(uint64_t count) {
  std::vector<LaneRow> p;
  // All four lanes hold the same point, which is why the expected sums can take it from lane 0.
  for (uint64_t w = 0; w < count; ++w) p.push_back(LaneRow::broadcast(to_internal(B128(w, 0))));
  return p;
}

// Sum over roots 27 .. 13n + 27 of coefficient times root, at point x of lane l, from the AST.
B128 covered_sum(uint64_t n, const std::vector<PairRow>& pairs, std::span<const B128> coeffs,
                 B128 x, unsigned l) {
  // The row flag is ignored, so a next-row read would also get the current row's value. This
  // reference therefore suits only roots that read the current row.
  const std::vector<B128> roots =
      test::eval_ast_roots(def_of(n).constraint_ast, [&](uint64_t col, bool) {
        const PairRow& p = pairs[3 * col + 1];
        const B128 lo = p.lo.lane[l], hi = p.hi.lane[l];
        // The line through the two rows: x = 0 gives lo and x = 1 gives hi, because adding lo
        // twice cancels in characteristic 2. It is computed in the internal basis, then converted
        // for the AST evaluator, which works on canonical values.
        return to_canonical(lo + x * (lo + hi));
      });
  B128 sum;
  for (uint64_t j = 27; j <= 13 * n + 27; ++j) sum += coeffs[j] * to_internal(roots[j]);
  return sum;
}

std::vector<PairRow> random_pairs(uint64_t n, test_support::Rng& rng) {
  // Large enough for next-row ids as well. With n = 32 there are 421 pairs, and the highest ids
  // are 418 for the current row and 419 for the next. Unused slots get random values too, so
  // reading a wrong source changes the result.
  std::vector<PairRow> pairs(3 * (4 * n + 12) + 1);
  for (PairRow& p : pairs) {
    for (unsigned l = 0; l < 4; ++l) {
      p.lo.lane[l] = rng.b128();
      p.hi.lane[l] = rng.b128();
    }
  }
  return pairs;
}

TEST(ArithKernelTest, RoundValuesEqualTheRootsOnRandomRows) {
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    test_support::Rng rng(40 + n);
    const std::vector<B128> coeffs = rng.b128s(13 * n + 29);
    // The offsets can stay zero: the expected values depend on the coefficients and rows alone.
    std::vector<uint64_t> offsets(13 * n + 30);
    const SourceColumnMap::Table map = full_map(n);
    const auto k = int_arith_kernel_builder(n, SourceColumnMap(map), coeffs, offsets);
    ASSERT_NE(k, nullptr);
    const std::vector<PairRow> pairs = random_pairs(n, rng);
    const std::vector<LaneRow> points = point_table(20);
    for (uint64_t skip : {0u, 1u, 2u, 4u}) {
      SCOPED_TRACE(testing::Message() << "skip " << skip);
      auto state = k->new_round_state();
      // Starting from random output shows that evaluate_round adds to what is there instead of
      // overwriting it, and that it leaves the entries below skip untouched.
      std::vector<LaneRow> before(16);
      for (LaneRow& r : before)
        for (B128& v : r.lane) v = rng.b128();
      std::vector<LaneRow> out = before;
      k->evaluate_round(pairs, points, 20, out, skip, *state);  // stops at the 16th entry
      for (uint64_t w = 0; w < 16; ++w) {
        for (unsigned l = 0; l < 4; ++l) {
          const B128 want =
              w < skip ? B128::zero() : covered_sum(n, pairs, coeffs, points[w].lane[0], l);
          // Addition is its own inverse in this field, so out + before is exactly what the kernel
          // added.
          EXPECT_EQ(out[w].lane[l] + before[w].lane[l], want) << "w " << w << " lane " << l;
        }
      }
    }
  }
}

TEST(ArithKernelTest, LanesAreIndependent) {
  const uint64_t n = 32;
  test_support::Rng rng(3);
  const std::vector<B128> coeffs = rng.b128s(13 * n + 29);
  std::vector<uint64_t> offsets(13 * n + 30);
  const SourceColumnMap::Table map = full_map(n);
  const auto k = int_arith_kernel_builder(n, SourceColumnMap(map), coeffs, offsets);
  ASSERT_NE(k, nullptr);
  std::vector<PairRow> pairs = random_pairs(n, rng);
  const std::vector<LaneRow> points = point_table(6);
  // The rows are captured by reference, so the second run sees the edited lane. Each run takes a
  // fresh state and zeroed output, which leaves lane 2 as the only difference.
  auto run = [&] {
    auto state = k->new_round_state();
    std::vector<LaneRow> out(16);
    k->evaluate_round(pairs, points, 6, out, 0, *state);
    return out;
  };
  const std::vector<LaneRow> first = run();
  for (PairRow& p : pairs) {
    p.lo.lane[2] = rng.b128();
    p.hi.lane[2] = rng.b128();
  }
  const std::vector<LaneRow> second = run();
  for (uint64_t w = 0; w < 6; ++w) {
    for (unsigned l : {0u, 1u, 3u}) EXPECT_EQ(first[w].lane[l], second[w].lane[l]) << w;
    EXPECT_NE(first[w].lane[2], second[w].lane[2]) << w;
  }
}

// Eight native rows (two per lane) at points 0 and 1: no contribution whatever the coefficients.
TEST(ArithKernelTest, HonestRowsGiveZeroAtTheRowPoints) {
  for (uint64_t n : {32u, 64u}) {
    test_support::Rng rng(n * 3);
    const std::vector<B128> coeffs = rng.b128s(13 * n + 29);
    std::vector<uint64_t> offsets(13 * n + 30);
    const SourceColumnMap::Table map = full_map(n);
    const auto k = int_arith_kernel_builder(n, SourceColumnMap(map), coeffs, offsets);
    ASSERT_NE(k, nullptr);
    const IntArithColumns columns(n);
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<PairRow> pairs(3 * (4 * n + 12) + 1);
      for (unsigned l = 0; l < 4; ++l) {
        for (unsigned half = 0; half < 2; ++half) {
          const auto op = static_cast<IntArithOp>(rng.below(6));
          const test::IntArithCells cells =
              (rng.below(5) == 0 ? test::int_arith_idle_row(rng.next(), rng.next(), rng.next())
                                 : test::int_arith_row(n, op, rng.next(), rng.next()))
                  .cells();
          for (uint64_t col = 0; col < 4 * n + 12; ++col) {
            // Low halves are the rows at point 0 and high halves those at point 1, so each lane
            // carries two unrelated honest rows.
            LaneRow& r = half ? pairs[3 * col + 1].hi : pairs[3 * col + 1].lo;
            r.lane[l] = to_internal(cells.virtual_value(columns, col));
          }
        }
      }
      auto state = k->new_round_state();
      std::vector<LaneRow> out(16);
      k->evaluate_round(pairs, point_table(4), 4, out, 0, *state);
      // Only the first two outputs are checked. Points 2 and 3 lie off the rows, where
      // interpolated values need not satisfy the constraints.
      EXPECT_EQ(out[0], LaneRow{});
      EXPECT_EQ(out[1], LaneRow{});
    }
  }
}

// A zerocheck over an arithmetic table, its sources expanded from the committed columns (or
// random values in every virtual column), with the kernel the registry selects for it.
struct Table {
  test::IntArithWitness witness;
  std::vector<std::vector<B128>> values;
  // Declared last and so destroyed first: a source that merely refers to the witness or the random
  // columns never outlives them.
  CompiledConstraints compiled;
};

std::unique_ptr<Table> make_table(uint64_t n, uint64_t rows, bool random_values, uint64_t seed) {
  auto t = std::make_unique<Table>();
  test_support::Rng rng(seed);
  std::vector<test::IntArithRow> ops;
  for (uint64_t i = 0; i < rows; ++i) {
    if (rng.below(8) == 0) {
      ops.push_back(test::int_arith_idle_row(rng.next(), rng.next(), rng.next()));
    } else {
      ops.push_back(
          test::int_arith_row(n, static_cast<IntArithOp>(rng.below(6)), rng.next(), rng.next()));
    }
  }
  t->witness = test::int_arith_witness(n, ops, rows);
  std::vector<PolyVariant> sources;
  if (random_values) {
    // Random columns break the constraints, so a kernel error that the zeros of an honest table
    // could mask still shows up.
    for (uint64_t c = 0; c < 4 * n + 12; ++c) {
      t->values.push_back(rng.b128s(rows));
      sources.push_back(PolyVariant::Values(t->values.back()));
    }
  } else {
    auto expanded = def_of(n).virtual_expander->expand(t->witness.columns());
    // An ASSERT cannot be used here, because it returns without a value and this function must
    // return the table.
    EXPECT_TRUE(expanded.ok());
    sources = std::move(expanded).value();
  }
  // The number of trailing zeros is log2 only when rows is a power of two: 1024 gives 10
  // variables, 64 gives 6. Zero is not allowed.
  const uint64_t vars = static_cast<uint64_t>(__builtin_ctzll(rows));
  auto compiled = compile_constraints(def_of(n).constraint_ast, sources,
                                      EqSpec{rng.b128(), rng.b128s(vars)}, rng.b128());
  EXPECT_TRUE(compiled.ok());
  t->compiled = std::move(compiled).value();
  return t;
}

KernelList selected(uint64_t n, const Table& t) {
  static const KernelRegistry registry = KernelRegistry::with_builtins();
  const CompiledConstraints& c = t.compiled;
  // The kernel has to be chosen with the coefficients and term offsets of this very compilation,
  // since it covers a range of that problem's terms.
  return select_chiplet_table_kernels(registry, def_of(n), def_of(n).constraint_ast,
                                      c.column_sources, c.root_coefficients, c.root_term_offsets);
}

TEST(ArithKernelTest, SumchecksEqualTheGenericEngine) {
  struct Case {
    uint64_t n, rows;
    bool random_values;
  };
  const Case cases[] = {{32, 1024, false}, {64, 256, false}, {32, 64, true}, {64, 64, true}};
  uint64_t seed = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.n << " bits, " << c.rows << " rows, random " << c.random_values);
    const auto t = make_table(c.n, c.rows, c.random_values, seed++);
    const SumcheckProblem& p = t->compiled.problem;
    RecordProperty("terms_" + std::to_string(c.n), std::to_string(p.terms.size()));
    // One run without kernels on a single thread is the baseline for both thread counts.
    const auto plain = run_in(1, p);
    for (size_t threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const auto with = run_in(threads, p, [&] {
        KernelList list = selected(c.n, *t);
        // Without this check an empty selection would pass unnoticed, as the generic engine would
        // be compared with itself.
        EXPECT_EQ(list.size(), 1u);
        return list;
      });
      expect_same(plain.first, with.first);
      EXPECT_EQ(plain.second, with.second);
    }
  }
}

}  // namespace
}  // namespace zintra
