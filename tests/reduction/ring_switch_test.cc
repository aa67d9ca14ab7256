/*
 * Checks the four tables that ring_switch returns (whole column, packed column, row equality and
 * transparent) against slow ones computed from their definitions. The table tests build a random
 * RingTable, draw eta, rho and rmix, and give the same table and challenges to ring_switch and to
 * reference, so the layout must be final before either runs. The first test also ties the tables
 * to the batched claim and to slot_sums, which rebuilds the columns from slots and positions
 * instead of units. The rest covers thread counts, a table with no packed unit, and inputs refused
 * by an error or an abort.
 */
#include "reduction/ring_switch.h"

#include <gtest/gtest.h>

#include "core/parallel.h"
#include "field/basis.h"
#include "reduction/masked_claim.h"
#include "reduction/ring_table.h"
#include "reduction/unit_weights.h"
#include "support/expect_abort.h"
#include "support/field_reference.h"
#include "support/isa_paths.h"

namespace zintra {
namespace {

using test_support::Challenges;
using test_support::draw;
using test_support::eq_naive;
using test_support::Reference;
using test_support::RingColumnSpec;
using test_support::RingTable;
using test_support::Rng;

// Whole and packed columns alternate and B8 comes twice, so units of one class are not contiguous
// and a width can recur.
const std::vector<RingColumnSpec> EVERY_KIND = {{ColumnType::B32, false},  {ColumnType::B8, true},
                                                {ColumnType::B128, false}, {ColumnType::B16, true},
                                                {ColumnType::B32, true},   {ColumnType::B64, true},
                                                {ColumnType::B64, false},  {ColumnType::B8, true}};

// The slot columns as the pooled encoding stacks them (lifted), weighted by the positions'
// powers: whole positions into the first sum, packed ones into the second.
std::pair<std::vector<B128>, std::vector<B128>> slot_sums(const RingTable& tab, B128 eta) {
  const SlotLayout& l = tab.layout;
  const uint64_t t = l.table_num_vars, rows = tab.rows();
  const uint64_t height = uint64_t{1} << l.slot_num_vars();
  const uint64_t slots = l.slot_count() + l.h_slot_count;
  std::vector<B128> w0(slots), w1(slots);
  // Powers follow the order of the layout's positions from eta^first_position on: with
  // first_position 2 the first position weighs eta^2 and the next eta^3. A slot's weights are
  // summed, since several positions may name the same slot.
  B128 a = eta_power(eta, l.first_position);
  for (const EvalPosition& pos : l.positions) {
    (pos.packed ? w1 : w0)[pos.slot] += a;
    a *= eta;
  }
  std::vector<B128> whole(height), packed(height);
  // Adds one column to both sums under its slot's two weights. Block m covers rows m * 2^t to (m +
  // 1) * 2^t - 1, so with t = 3 block 1 lands on rows 8 to 15.
  auto add = [&](uint64_t slot, uint64_t block, auto&& value) {
    for (uint64_t x = 0; x < rows; ++x) {
      const B128 v = value(x);
      whole[(block << t) + x] += w0[slot] * v;
      packed[(block << t) + x] += w1[slot] * v;
    }
  };
  const uint64_t data = tab.specs.size();
  for (uint64_t c = 0; c < l.slot_count(); ++c) {
    const auto members = l.column_bytes(c);
    for (uint64_t m = 0; m < members.size(); ++m) {
      const uint64_t j = members[m];
      add(c, m, [&](uint64_t x) {
        // Members numbered past the trace columns are blinds. Their tweaks continue after the slot
        // count, which has to agree with RingTable::unit_value, where the ring blind takes the
        // last of them.
        if (j >= data) return tab.prg->block(x, l.slot_count() + (j - data));
        const ColumnType ty = tab.specs[j].type;
        // Narrow cells take another route than in unit_value: the cell is widened to its 32-bit
        // image and lifted as a B32, while unit_value lifts the B8 or B16 directly. Equal sums
        // therefore show that the two lifts agree. The zeroed cell matters because only one or two
        // bytes are copied into it.
        if (ty == ColumnType::B8 || ty == ColumnType::B16) {
          uint32_t cell = 0;
          std::memcpy(&cell, tab.columns[j].data() + x * column_type_bytes(ty),
                      column_type_bytes(ty));
          return lift_b32(ref::cell_image_ref(ty, cell));
        }
        return test_support::lift_element(ty, tab.columns[j].data() + x * column_type_bytes(ty));
      });
    }
  }
  // The h slots are numbered after the column slots. Each one stacks the h columns lo to hi - 1,
  // with column i in block i - lo.
  for (uint64_t a_slot = 0; a_slot < l.h_slot_count; ++a_slot) {
    const auto [lo, hi] = l.row_chunk(a_slot);
    for (uint64_t i = lo; i < hi; ++i)
      add(l.slot_count() + a_slot, i - lo, [&](uint64_t x) { return tab.h_values[i][x]; });
  }
  return {whole, packed};
}

// Runs over the length of a, so b must be at least as long.
B128 dot(std::span<const B128> a, std::span<const B128> b) {
  B128 s;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// t and b are the base-2 logarithms of the table's and the pool's row counts; blinds and h are
// passed on to the plan's tail units.
struct Shape {
  uint64_t t, b, blinds, h;
};

// Gaps 0, 1, 2, a table taller than the pool, and 2 blind units with 3 h units.
const Shape SHAPES[] = {{3, 3, 1, 2}, {3, 4, 1, 2}, {2, 4, 1, 3},
                        {5, 3, 1, 1}, {3, 3, 2, 3}, {4, 4, 0, 0}};

TEST(RingSwitch, TablesMatchTheirDefinitionsAndTheClaims) {
  for (const Shape& s : SHAPES) {
    SCOPED_TRACE(testing::Message()
                 << "t " << s.t << " b " << s.b << " blinds " << s.blinds << " h " << s.h);
    RingTable tab = test_support::make_ring_table(EVERY_KIND, s.t, s.b, s.blinds, s.h, 7 + s.t);
    // Places the table inside a larger pool, with two positions before its own and three after.
    // Both ring_switch and the reference read these fields, so they are set before either runs.
    tab.layout.first_position = 2;
    tab.layout.pool_positions = tab.layout.position_count + 5;
    Rng rng(s.t * 10 + s.b);
    // One rho challenge is needed per block variable: t = 2 in a slot of 4 variables leaves gap 2,
    // hence 4 blocks of 4 rows.
    const uint64_t gap = tab.layout.slot_num_vars() - s.t;
    const Challenges ch = draw(rng, gap);
    // No using declaration names reference; it is found through the namespace of its arguments.
    const Reference ref = reference(tab, ch);
    // Every path of the sub-field lifts.
    test_support::for_each_isa_path(weighted_lift_dispatch, [&](IsaPath) {
      auto out = ring_switch(tab.input(), tab.layout, ch.eta, ch.rho, ch.rmix);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(std::vector<B128>(out->whole_column.begin(), out->whole_column.end()), ref.r);
      EXPECT_EQ(std::vector<B128>(out->packed_column.begin(), out->packed_column.end()), ref.p);
    });
    auto out = ring_switch(tab.input(), tab.layout, ch.eta, ch.rho, ch.rmix);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->row_eq, ref.e);
    ASSERT_TRUE(out->transparent.has_value());
    EXPECT_EQ(*out->transparent, ref.t);

    // The sum over the slot rows is the block-weighted claim on the true claimed values.
    const B128 sum = dot(ref.e, ref.r) + dot(ref.t, ref.p);
    const std::span<const B128> claims[] = {tab.claimed};
    // Both ways of computing the claim must give the sum taken from the tables. The claim takes
    // canonical challenges, while ring_switch takes them as drawn, hence the conversions.
    for (ClaimWay way : {ClaimWay::Direct, ClaimWay::Tables}) {
      auto claim = masked_batched_claim(claims, std::span(&tab.layout, 1), to_canonical(ch.eta),
                                        to_canonical_vec(ch.rho), to_canonical_vec(ch.rmix), way);
      ASSERT_TRUE(claim.ok());
      EXPECT_EQ(*claim, sum);
    }

    // R and P are the slot columns of the pooled encoding under the positions' powers.
    const auto [whole, packed] = slot_sums(tab, ch.eta);
    EXPECT_EQ(whole, ref.r);
    EXPECT_EQ(packed, ref.p);
  }
}

// Several units of every width in both columns (full groups of lifted units and remainders),
// over blocks split into several work items on a pool: the same tables on one thread and on
// eight, on every path of the sub-field lifts, and all the reference's.
TEST(RingSwitch, ManyUnitsOfEachWidthMatchTheReferenceOnAnyPool) {
  // The counts expand to 31 columns, 15 whole and 16 packed, with equal specs next to each other.
  std::vector<RingColumnSpec> specs;
  const std::pair<RingColumnSpec, int> counts[] = {
      {{ColumnType::B32, false}, 9}, {{ColumnType::B32, true}, 6}, {{ColumnType::B8, true}, 5},
      {{ColumnType::B16, true}, 3},  {{ColumnType::B64, true}, 2}, {{ColumnType::B64, false}, 4},
      {{ColumnType::B128, false}, 2}};
  for (const auto& [spec, n] : counts) specs.insert(specs.end(), n, spec);
  for (const Shape& s : {Shape{11, 12, 1, 2}, Shape{11, 11, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << "t " << s.t << " b " << s.b);
    const RingTable tab = test_support::make_ring_table(specs, s.t, s.b, s.blinds, s.h, 5);
    Rng rng(s.b);
    const Challenges ch = draw(rng, tab.layout.slot_num_vars() - s.t);
    const Reference ref = reference(tab, ch);
    for (size_t threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads);
      test_support::for_each_isa_path(weighted_lift_dispatch, [&](IsaPath) {
        // The pool is resized inside the path loop, so each path runs at both thread counts
        // against one reference. A failed ASSERT leaves only the innermost lambda.
        with_pool_threads(threads, [&] {
          auto out = ring_switch(tab.input(), tab.layout, ch.eta, ch.rho, ch.rmix);
          ASSERT_TRUE(out.ok()) << out.error();
          EXPECT_EQ(std::vector<B128>(out->whole_column.begin(), out->whole_column.end()), ref.r);
          EXPECT_EQ(std::vector<B128>(out->packed_column.begin(), out->packed_column.end()), ref.p);
          EXPECT_EQ(out->row_eq, ref.e);
          ASSERT_TRUE(out->transparent.has_value());
          EXPECT_EQ(*out->transparent, ref.t);
        });
      });
    }
  }
}

TEST(RingSwitch, WholeOnlyTableHasOneTermAndPlainRowEq) {
  RingTable tab = test_support::make_ring_table(
      {{ColumnType::B32, false}, {ColumnType::B64, false}}, 4, 4, 1, 0, 3);
  Rng rng(5);
  const Challenges ch = draw(rng, 0);
  // Rho is empty because t equals b, and rmix because no packed unit would use it. The reference
  // still gets the drawn rmix, but only its row equality table is compared.
  auto out = ring_switch(tab.input(), tab.layout, ch.eta, {}, {});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->packed_column.empty());
  EXPECT_FALSE(out->transparent.has_value());
  const Reference ref = reference(tab, ch);
  EXPECT_EQ(out->row_eq, ref.e);
  std::vector<RingSwitchTables> tables;
  // Moves the tables out of the result, so the checks on out have to come before this.
  tables.push_back(std::move(*out));
  const auto problems = build_eval_sumcheck(tables, std::span(&tab.layout, 1));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].terms.size(), 1u);
  EXPECT_EQ(problems[0].num_vars, 4u);
}

TEST(RingSwitch, WalkErrors) {
  RingTable tab = test_support::make_ring_table(
      {{ColumnType::B32, false}, {ColumnType::B8, true}, {ColumnType::B32, false}}, 3, 3, 1, 1, 11);
  const std::string unit_class = "ring-switch unit class: variant walk disagrees with the plan";
  const std::string unit_count = "ring-switch unit count: variant walk disagrees with the plan";
  Rng rng(1);
  const Challenges ch = draw(rng, 0);
  auto run = [&](const EvalTableInput& in) {
    return ring_switch(in, tab.layout, ch.eta, {}, ch.rmix);
  };
  {  // A whole column where the plan has the packed unit.
    // Variant 0 is the first B32 column and variants 1 to 8 are the bits of the B8 column, so
    // index 1 is where the packed unit begins. The input only views v, which must outlive the
    // call.
    std::vector<PolyVariant> v = tab.variants;
    v[1] = PolyVariant::Column(ColumnType::B8, tab.columns[1].data(), tab.rows());
    EvalTableInput in = tab.input();
    in.column_variants = v;
    auto r = run(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProverError::invariant_violation(unit_class));
  }
  {  // One variant too few and no tail inputs: units are left over.
    // Drops the last of ten variants, the second B32 column. The tail inputs go too, so that no
    // blind can be matched to the unit left without a column.
    EvalTableInput in = tab.input();
    in.column_variants = std::span(tab.variants).first(tab.variants.size() - 1);
    in.blind_streams = {};
    in.ring_blind_prg = nullptr;
    in.h_columns = {};
    auto r = run(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProverError::invariant_violation(unit_count));
  }
  {  // Without the ring blind, the h column meets the packed ring blind unit.
    EvalTableInput in = tab.input();
    in.ring_blind_prg = nullptr;
    auto r = run(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProverError::invariant_violation(unit_class));
  }
}

TEST(RingSwitch, UnitBlockPastTheSlotAborts) {
  RingTable tab = test_support::make_ring_table({{ColumnType::B32, false}}, 2, 3, 0, 0, 2);
  // Block 2 would start at row 2 * 4 = 8, while the slot has only rows 0 to 7.
  tab.layout.unit_member[0] = 2;  // gap 1: blocks 0 and 1
  Rng rng(3);
  const Challenges ch = draw(rng, 1);
  EXPECT_ABORT((void)ring_switch(tab.input(), tab.layout, ch.eta, ch.rho, {}),
               "plan unit block past the table's slot");
}

TEST(RingSwitch, TransparentRowNeedsSixteenBytes) {
  // The weights are arbitrary here: a 15-byte buffer is one byte short of a B128, and the refusal
  // comes back as an error, not an abort.
  const RingSubsetTables tables = ring_subset_tables(std::vector<B128>(128, B128::one()));
  std::array<uint8_t, 15> short_row{};
  auto r = serialize_ring_transparent_row(B128::one(), short_row, tables);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().is_protocol("evaluator", "ring transparent row serialization overran its buffer"));
}

}  // namespace
}  // namespace zintra
