/*
 * Checks how ring-switch plans are laid out in a pool of 2^l rows and how the pool height l is
 * chosen. plan_of turns column lists into a RingSwitchPlan, SlotLayout::create arranges one such
 * plan for a table of 2^e rows, and PoolPlan::build does so for a list of tables at a given l. The
 * height search is compared with brute_force_height, which tries the candidate heights in turn and
 * prices them with measure from the finished layouts. A PoolTable points at its plan, so the plans
 * are kept alive while the tables are in use.
 */
#include "statement/pool_plan.h"

#include <gtest/gtest.h>

#include "pcs/code_params.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

using CT = ColumnType;
using u128 = unsigned __int128;

// A null entries pointer means a table without an expander. EXPECT_TRUE records a failure but does
// not return, and value() is taken next, so callers pass only inputs that build accepts.
RingSwitchPlan plan_of(std::vector<ColumnType> physical, std::vector<PlannedEntry>* entries,
                       uint64_t blinds, uint64_t h) {
  auto r = RingSwitchPlan::build(physical, entries, blinds, h);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// For a fresh entry the third and fourth fields both hold the column count. A reuse entry puts its
// first physical column in the third field instead, as in the ReusePassThrough entry of the first
// test, which starts at column 1 and covers one column.
PlannedEntry expand(ColumnType t, uint64_t count) {
  return {PlannedKind::ExpandBits, t, count, count};
}
PlannedEntry pass(ColumnType t, uint64_t count) {
  return {PlannedKind::PassThrough, t, count, count};
}

// Sets only the query count and the support size; the other Config fields keep their defaults.
Config config(uint64_t q, uint64_t support) {
  Config c;
  c.num_queries = q;
  c.ldt_support_size = support;
  return c;
}

TEST(SlotLayoutTest, FullHeightTableHasOneColumnPerSlot) {
  std::vector<PlannedEntry> e = {
      expand(CT::B8, 1), pass(CT::B32, 2), {PlannedKind::ReusePassThrough, CT::B32, 1, 1}};
  // The units are numbered in entry order: 0 is the packed B8 column, 1 and 2 the passed columns,
  // 3 the reuse of column 1, 4 the blind, 5 the ring blind, and 6 to 8 the h units. That makes
  // nine units over five stored columns and three h slots.
  const RingSwitchPlan p = plan_of({CT::B8, CT::B32, CT::B32}, &e, 1, 3);
  const SlotLayout l = SlotLayout::create(p, 5, 5);
  EXPECT_EQ(l.stacking_shift(), 0u);
  EXPECT_EQ(l.slot_count(), p.stored_types.size());
  EXPECT_EQ(l.h_slot_count, 3u);
  EXPECT_EQ(l.position_count, p.unit_count);
  EXPECT_EQ(l.plan.units, p.units);
  // Column 1 carries two whole units (1 and 3): two positions of slot 1.
  EXPECT_EQ(l.positions[1], (EvalPosition{1, false}));
  EXPECT_EQ(l.positions[2], (EvalPosition{2, false}));
  EXPECT_EQ(l.positions[3], (EvalPosition{1, false}));
  EXPECT_EQ(l.positions[0], (EvalPosition{0, true}));
  // At e = l a slot holds a single column, so the member index is 0 throughout and no two units
  // can share a position.
  for (uint64_t u = 0; u < p.unit_count; ++u) EXPECT_EQ(l.unit_member[u], 0u);
  for (uint64_t u = 0; u < p.unit_count; ++u) EXPECT_EQ(l.unit_position[u], u) << u;
}

TEST(SlotLayoutTest, ShortTableStacksColumnsOfOneSignature) {
  const RingSwitchPlan p = plan_of(std::vector<ColumnType>(5, CT::B32), nullptr, 0, 0);
  // With e = 3 and l = 5 a slot takes 2^(5-3) = 4 columns, so five equal columns fill slot 0 and
  // leave one for slot 1. Unit 4 is therefore member 0 of slot 1.
  const SlotLayout l = SlotLayout::create(p, 3, 5);
  EXPECT_EQ(l.slot_types, (std::vector<ColumnType>{CT::B32, CT::B32}));
  EXPECT_EQ(l.slot_starts, (std::vector<uint64_t>{0, 4, 5}));
  EXPECT_EQ(l.column_order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(l.unit_member, (std::vector<uint64_t>{0, 1, 2, 3, 0}));
  EXPECT_EQ(l.unit_position, (std::vector<uint64_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(l.positions, (std::vector<EvalPosition>{{0, false}, {1, false}}));
  EXPECT_EQ(std::vector<uint64_t>(l.column_bytes(1).begin(), l.column_bytes(1).end()),
            (std::vector<uint64_t>{4}));
  // Two slots exist, so index 2 is the first one out of range and must abort.
  EXPECT_THROW(l.column_bytes(2), Abort);
}

TEST(SlotLayoutTest, ShortTableMultipliesBlinds) {
  std::vector<PlannedEntry> e = {expand(CT::B8, 1)};
  const RingSwitchPlan p = plan_of({CT::B8}, &e, 1, 0);
  // With e = 4 and l = 6 the single blind becomes 2^2 = 4 blinds, which fill one slot. The ring
  // blind is not multiplied, so there are 4 + 1 = 5 blind columns.
  const SlotLayout l = SlotLayout::create(p, 4, 6);
  EXPECT_EQ(l.plan.blind_columns, 5u);
  EXPECT_EQ(l.plan.blind_unit_count(), 4u);
  EXPECT_TRUE(l.plan.has_ring_blind_unit());
  EXPECT_EQ(l.slot_types, (std::vector<ColumnType>{CT::B32, CT::B128, CT::B128}));
  EXPECT_EQ(l.slot_starts, (std::vector<uint64_t>{0, 1, 5, 6}));
  // Units: packed data, four blinds, the ring blind.
  EXPECT_EQ(l.unit_position, (std::vector<uint64_t>{0, 1, 1, 1, 1, 2}));
  EXPECT_EQ(l.unit_member, (std::vector<uint64_t>{0, 0, 1, 2, 3, 0}));
  EXPECT_EQ(l.positions, (std::vector<EvalPosition>{{0, true}, {1, false}, {2, true}}));
}

TEST(SlotLayoutTest, HSlotsAndTailColumnsKeepApart) {
  const RingSwitchPlan p = plan_of({CT::B128}, nullptr, 1, 3);
  // With e = 2 and l = 3 a slot takes two columns. The one blind becomes two and gets a slot of
  // its own, while the three h units need two slots, the second half full.
  const SlotLayout l = SlotLayout::create(p, 2, 3);
  // The data column and the two blind columns share a type and unit counts, not the tail flag.
  EXPECT_EQ(l.slot_starts, (std::vector<uint64_t>{0, 1, 3}));
  EXPECT_EQ(l.h_slot_count, 2u);
  EXPECT_EQ(l.row_chunk(0), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(l.row_chunk(1), (std::pair<uint64_t, uint64_t>{2, 3}));
  // h units go to slots 2 and 3 (after the two stored slots), one position each.
  const auto& h_units = l.plan.h_units;
  EXPECT_EQ(l.positions[l.unit_position[h_units[0]]], (EvalPosition{2, false}));
  EXPECT_EQ(l.unit_position[h_units[0]], l.unit_position[h_units[1]]);
  EXPECT_EQ(l.positions[l.unit_position[h_units[2]]], (EvalPosition{3, false}));
  EXPECT_EQ(l.unit_member[h_units[1]], 1u);
  EXPECT_EQ(l.unit_member[h_units[2]], 0u);
  EXPECT_EQ(l.position_count, 4u);
}

TEST(PoolPlanTest, GridShapeAndCounts) {
  std::vector<PlannedEntry> e = {expand(CT::B16, 1)};
  const RingSwitchPlan a = plan_of({CT::B32, CT::B64, CT::B128}, nullptr, 0, 0);  // 3 positions
  const RingSwitchPlan b = plan_of({CT::B16}, &e, 1, 2);                          // 5 positions
  const PoolTable tables[] = {{&a, 4}, {&b, 6}};
  const PoolPlan pool = PoolPlan::build(tables, 6);
  EXPECT_EQ(pool.layouts[1].position_count, 5u);
  // a at e = 4 in a 2^6 pool: one slot of each type, three positions.
  EXPECT_EQ(pool.layouts[0].position_count, 3u);
  EXPECT_EQ(pool.ring_column_count(), 3u);
  EXPECT_EQ(pool.grid_shape().message_rows, 64u);
  EXPECT_EQ(pool.grid_shape().stack_factor, 1u);
  // The factors are the 3 ring columns, the 5 and 3 positions of the two tables, and one less for
  // the sum: 10 in total.
  EXPECT_EQ(pool.grid_shape().batched_columns, 3u + 5 + 3 - 1);
  // Positions are numbered across the pool in table order, so the second table starts after the
  // three positions of the first.
  EXPECT_EQ(pool.layouts[1].first_position, 3u);
  EXPECT_EQ(pool.layouts[0].pool_positions, 8u);
  EXPECT_EQ(pool.max_height_gap(), 2u);
  // At l = 5 the second table, with e = 6, is taller than the pool and is cut into 2^(6-5) = 2
  // stacked parts. The height gap counts only how far a table falls short of the pool, here 5 - 4
  // = 1.
  const PoolPlan low = PoolPlan::build(tables, 5);
  EXPECT_EQ(low.max_num_vars(), 6u);
  EXPECT_EQ(low.grid_shape().stack_factor, 2u);
  EXPECT_EQ(low.max_height_gap(), 1u);

  // No tables is a valid input: the height is 0, which still means 2^0 = 1 message row, and the
  // column counts are zero.
  const PoolPlan empty = plan_pool({}, 128, config(300, 64));
  EXPECT_EQ(empty.num_vars, 0u);
  EXPECT_EQ(empty.grid_shape().message_rows, 1u);
  EXPECT_EQ(empty.grid_shape().stack_factor, 1u);
  EXPECT_EQ(empty.grid_shape().batched_columns, 0u);
  EXPECT_EQ(empty.ring_column_count(), 0u);
  EXPECT_EQ(empty.max_height_gap(), 0u);
}

// The result never drops below 1, even for inputs 0 and 1, where a plain logarithm would give 0 or
// nothing. Exact powers are not rounded up: 1024 gives 10 and 1025 gives 11.
TEST(PoolPlanTest, CeilLog2) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 1},     {3, 2},
                                                 {4, 2}, {5, 3}, {1024, 10}, {1025, 11}};
  for (auto [x, want] : cases) EXPECT_EQ(ceil_log2(x), want) << x;
}

// The cost and the security of a height taken from the layouts PoolPlan::build makes there.
struct Candidate {
  u128 cost;
  bool feasible;
};

// Prices height l as 17 * 2^l plus the opened bytes plus 32 for each blind unit that stacking
// added. A table taller than the pool opens its row 2^(e-l) times; a shorter one opens it once.
// The sums use 128 bits so that the shifts and the product with the query count have room.
Candidate measure(std::span<const PoolTable> tables, uint64_t l, const Config& c) {
  const PoolPlan pool = PoolPlan::build(tables, l);
  u128 opened = 0, extra = 0;
  for (size_t t = 0; t < tables.size(); ++t) {
    const SlotLayout& lay = pool.layouts[t];
    u128 row = 16 * u128{lay.h_slot_count};
    for (ColumnType st : lay.slot_types) row += column_type_bytes(st);
    const uint64_t e = tables[t].num_vars;
    opened += row << (e > l ? e - l : 0);
    extra += 32 * u128{lay.plan.blind_unit_count() - tables[t].plan->blind_unit_count()};
  }
  // The floor of 1 applies to the whole product, so it takes effect with no tables or with zero
  // queries.
  opened = std::max<u128>(opened * c.num_queries, 1);
  const bool ok = l >= ceil_log2(c.ldt_support_size) &&
                  ldt_security_bits(c.code_params(), 128, pool.grid_shape()) >= 100;
  return {(u128{17} << l) + opened + extra, ok};
}

// Reference search over l = 1 to H, where H is the largest e + c_m of the tables and 2^c_m is the
// first power of two that holds the table's largest group. Beyond H no group can shrink to fewer
// slots. For example, three equal columns at e = 10 give m = 3, c_m = 2 and H = 12.
uint64_t brute_force_height(std::span<const PoolTable> tables, const Config& c) {
  uint64_t h = 0;
  for (const PoolTable& t : tables) {
    uint64_t m = t.plan->h_unit_count;
    // Largest group of equal non-blind columns.
    const uint64_t base = t.plan->stored_types.size() - t.plan->blind_columns;
    for (uint64_t j = 0; j < base; ++j) {
      uint64_t same = 0;
      for (uint64_t k = 0; k < base; ++k)
        same +=
            t.plan->stored_types[k] == t.plan->stored_types[j] &&
            t.plan->packed_units_by_column[k].size() == t.plan->packed_units_by_column[j].size() &&
            t.plan->whole_units_by_column[k].size() == t.plan->whole_units_by_column[j].size();
      m = std::max(m, same);
    }
    // ceil_log2 would not do here: it gives 1 for a group of one, while this loop gives 0 for m of
    // 0 or 1.
    uint64_t c_m = 0;
    while ((uint64_t{1} << c_m) < m) ++c_m;
    h = std::max(h, t.num_vars + c_m);
  }
  uint64_t best = 0, best_any = 0;
  u128 best_cost = 0, best_any_cost = 0;
  for (uint64_t l = 1; l <= h; ++l) {
    const Candidate cand = measure(tables, l, c);
    // Zero marks that no height has been taken yet, which works because l starts at 1. The strict
    // comparison keeps the lower height on a tie.
    if (best_any == 0 || cand.cost < best_any_cost) best_any = l, best_any_cost = cand.cost;
    if (cand.feasible && (best == 0 || cand.cost < best_cost)) best = l, best_cost = cand.cost;
  }
  // The cheapest feasible height wins; if none is feasible, the cheapest of all is used. With H =
  // 0 the loop does not run and the result is 0.
  return best != 0 ? best : best_any;
}

RingSwitchPlan random_plan(Rng& rng) {
  const ColumnType types[] = {CT::Bit, CT::B8, CT::B16, CT::B32, CT::B64, CT::B128};
  std::vector<ColumnType> physical;
  std::vector<PlannedEntry> entries;
  const uint64_t n = rng() % 7;
  for (uint64_t j = 0; j < n; ++j) {
    const ColumnType t = types[rng() % 6];
    physical.push_back(t);
    // Bit and B128 columns cannot be expanded into bits, so they are passed through to keep the
    // plan valid.
    const bool packable = t != CT::Bit && t != CT::B128;
    entries.push_back(packable && rng() % 2 ? expand(t, 1) : pass(t, 1));
  }
  // Gives column 0 a second whole unit, which puts it in a different group from an otherwise equal
  // column.
  if (n > 0 && rng() % 3 == 0) entries.push_back({PlannedKind::ReusePassThrough, CT::B32, 0, 1});
  const bool with_expander = rng() % 2;
  return plan_of(physical, with_expander ? &entries : nullptr, rng() % 2, rng() % 6);
}

TEST(PlanPoolTest, MatchesBruteForceSearch) {
  Rng rng(11);
  const Config configs[] = {config(300, 64), config(1000, 4),   config(150, 1),
                            config(40, 16),  config(2000, 256), config(0, 0)};
  for (int trial = 0; trial < 150; ++trial) {
    const size_t count = rng() % 4;
    std::vector<RingSwitchPlan> plans;
    for (size_t i = 0; i < count; ++i) plans.push_back(random_plan(rng));
    std::vector<PoolTable> tables;
    // Runs only after plans is complete, since a later push_back could move the elements and leave
    // these pointers dangling.
    for (const RingSwitchPlan& p : plans) tables.push_back({&p, rng() % 13});
    for (const Config& c : configs) {
      const PoolPlan pool = plan_pool(tables, 128, c);
      ASSERT_EQ(pool.num_vars, brute_force_height(tables, c))
          << "trial " << trial << " queries " << c.num_queries;
      EXPECT_EQ(pool.layouts.size(), tables.size());
    }
  }
}

TEST(PlanPoolTest, FallbackAndZeroHeight) {
  // 40 queries never reach 100 bits: the least-cost height wins anyway.
  const RingSwitchPlan p = plan_of(std::vector<ColumnType>(3, CT::B32), nullptr, 1, 0);
  const PoolTable t[] = {{&p, 10}};
  // H is 12 here, since three equal B32 columns need two extra variables above e = 10. The search
  // must still return one of these heights although none is feasible.
  const uint64_t n = choose_pool_num_vars(t, 128, config(40, 16));
  EXPECT_EQ(n, brute_force_height(t, config(40, 16)));
  EXPECT_GE(n, 1u);
  EXPECT_FALSE(measure(t, n, config(40, 16)).feasible);
  // One single-column table of one row: H = 0.
  const RingSwitchPlan one = plan_of({CT::B32}, nullptr, 0, 1);
  const PoolTable t0[] = {{&one, 0}};
  EXPECT_EQ(choose_pool_num_vars(t0, 128, config(300, 64)), 0u);
}

TEST(PlanPoolTest, EstimateCostByHand) {
  // One table, e = 3, two B32 columns and one h unit, one blind, l = 4: s = 1.
  PoolTableStats st;
  st.groups = {{CT::B32, 0, 1, 2}};
  st.whole_blinds = 1;
  st.h = 1;
  st.e = 3;
  const PoolTableStats stats[] = {st};
  // row = 4 * 1 + 16 * (1 + 0 + 1) = 36; opened = 10 * 36; extra = 32 * 1 * 1.
  EXPECT_EQ(estimate_pool_cost(stats, 4, 10), u128{17 * 16 + 360 + 32});
  // l = 2: g = 1, s = 0: row = 8 + 32 = 40, opened = 10 * 80, no extra blinds.
  EXPECT_EQ(estimate_pool_cost(stats, 2, 10), u128{17 * 4 + 800});
  // With no tables the opened part is the floor of 1, so the cost is 136 + 1 = 137.
  EXPECT_EQ(estimate_pool_cost({}, 3, 0), u128{17 * 8 + 1});
}

}  // namespace
}  // namespace zintra
