/*
 * Tests the rules by which emissions on a bus get consecutive ranks, counted separately for the
 * requester and responder sides. Small tables of endpoints and pinned columns are built, turned
 * into borrowed views and passed to the checker. The endpoint check turns a selector into a plan
 * of emitting rows, the planner fits that plan to a table height, and start ranks add up the
 * emissions of earlier tables on the same side. Side totals are compared for balance and held
 * under a limit. Failures are matched by label and exact message, so a reworded message breaks
 * these tests.
 */
#include "statement/ordered_bus.h"

#include <gtest/gtest.h>

#include "statement_builders.h"

namespace zintra {
namespace {

using namespace statement_test;

// Rows are counted against 2^num_vars, so this message depends on the height as well as on the
// shape. The next messages come from the selector's values and from the order of the tables.
constexpr const char* PAST = "ordered bus selector reaches past the table height";
constexpr const char* NOT_BINARY =
    "ordered bus selector takes a value outside {0, 1}; a rank counts rows where it is one";
constexpr const char* LAST_ON_SIDE =
    "ordered bus chiplet endpoint with a None or Periodic selector must be last on its side; the "
    "prover picks the chiplet's height";
constexpr const char* REPEAT =
    "an ordered bus side emits p = 67280421310721 times or more; rank labels would repeat";

const EmitSide REQ = EmitSide::Requester;
const EmitSide RESP = EmitSide::Responder;

// One table's records, kept alive for the spans of its OrderedBusTable.
struct Table {
  OrderedTableKind kind = OrderedTableKind::Main;
  // Base-two logarithm of the row count: 3 means 8 rows and 10 means 1024.
  uint64_t num_vars = 0;
  std::vector<PermutationCheck> endpoints;
  std::vector<FixedColumn> fixed_columns;

  // The result borrows both vectors, so the Table must outlive it and must not have its vectors
  // resized while the view is in use.
  OrderedBusTable view() const { return {kind, num_vars, endpoints, fixed_columns}; }
};

// Output order equals input order, which matters because start ranks and the last-on-side rule
// depend on it. The views point into the given tables. A braced list written at a call site lives
// until the end of that full expression, so the views must not be stored beyond it.
std::vector<OrderedBusTable> views(const std::vector<Table>& tables) {
  std::vector<OrderedBusTable> out;
  for (const Table& t : tables) out.push_back(t.view());
  return out;
}

Table main_table(uint64_t num_vars, std::vector<PermutationCheck> eps,
                 std::vector<FixedColumn> fixed_columns = {}) {
  return {OrderedTableKind::Main, num_vars, std::move(eps), std::move(fixed_columns)};
}
Table chiplet(uint64_t num_vars, std::vector<PermutationCheck> eps,
              std::vector<FixedColumn> fixed_columns = {}) {
  return {OrderedTableKind::ChipletKnownHeight, num_vars, std::move(eps), std::move(fixed_columns)};
}
// The kind marks the height as unknown, and num_vars 0 must not be read as a one-row table. Only
// selectors with a count fixed by their shape, such as Cadence, give such a table a known emission
// count.
Table unknown_chiplet(std::vector<PermutationCheck> eps,
                      std::vector<FixedColumn> fixed_columns = {}) {
  return {OrderedTableKind::ChipletUnknownHeight, 0, std::move(eps), std::move(fixed_columns)};
}

// Every emitting row, enumerated.
std::vector<uint64_t> rows_of(const RankRows& r) {
  // A plan holds its rows in one of two forms: an explicit list, returned as it stands, or
  // repeating segments, which are expanded below. Expansion costs one entry per emission, so it
  // suits only small tables.
  if (auto* rows = std::get_if<SelectorPlan::Rows>(&r.rows)) return rows->rows;
  std::vector<uint64_t> out;
  for (const RankSegment& s : std::get<SelectorPlan::Segments>(r.rows).segments) {
    for (uint64_t k = 0; k < s.count; ++k) {
      // Each repetition k shifts the offsets in ones by a whole stride. With ones {0, 2}, stride
      // 4, count 3 and origin 8 the rows are 8, 10, then 12, 14, then 16, 18.
      for (uint64_t j : s.ones) out.push_back(s.origin + k * s.stride + j);
    }
  }
  return out;
}

// A requester endpoint selected by fixed column 1 pinned to `shape`.
Table selected_main(uint64_t num_vars, FixedShape shape) {
  return main_table(num_vars, {ranked("bus", REQ, 1)}, {fixed(1, std::move(shape))});
}

// Runs the height-independent endpoint check first and then fits the plan to the table's height.
// An error from either stage reaches the caller, so one helper serves both the bad-value and the
// past-the-height cases.
Result<RankRows> plan_single(const Table& t) {
  std::vector<OrderedBusTable> v = {t.view()};
  ZINTRA_TRY_ASSIGN(std::vector<OrderedEndpoint> eps, check_ordered_bus_endpoints(v));
  check(eps.size() == 1, "one ordered endpoint");
  return plan_emit_rank(eps[0].plan, t.num_vars);
}

TEST(OrderedBusTest, NoRankSourceMeansNoOrderedBus) {
  std::vector<Table> tables = {
      main_table(3, {endpoint("a", {le_bytes_source(1)}), endpoint("b", {}, BusKind::Lookup)}),
      chiplet(2, {endpoint("a", {le_bytes_source(1)})})};
  auto v = views(tables);
  EXPECT_TRUE(check_ordered_bus_endpoints(v)->empty());
  EXPECT_TRUE(collect_ordered_buses(v)->empty());
  EXPECT_TRUE(check_ordered_bus_balance(v).ok());
  // The result is indexed by table and then by endpoint. Unranked endpoints keep an empty entry,
  // so positions still match the input; dropping them would shift the later indices.
  auto plans = plan_emit_ranks(v).value();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].size(), 2u);
  for (const auto& table : plans) {
    for (const auto& p : table) EXPECT_FALSE(p.has_value());
  }
}

TEST(OrderedBusTest, SelectorShapesGiveEmittingRows) {
  // The cadence covers rows 8 to 8 + 3 * 4 = 20, which fits 2^5 = 32 rows but not 2^4 = 16. A
  // period of 4 does not fit in 2 rows. Sparse pins may come unsorted, yet rows are reported in
  // ascending order. A pinned zero at row 7 is accepted in a 4-row table because only ones emit.
  struct Case {
    const char* name;
    Table table;
    std::vector<uint64_t> rows;  // when message is null
    const char* message;
  } cases[] = {
      {"cadence",
       selected_main(5, cadence(4, 3, 8, field_values({1, 0, 1, 0}))),
       {8, 10, 12, 14, 16, 18},
       nullptr},
      {"cadence needs 20 rows",
       selected_main(4, cadence(4, 3, 8, field_values({1, 0, 1, 0}))),
       {},
       PAST},
      {"periodic",
       selected_main(4, periodic(4, field_values({0, 1, 0, 0}))),
       {1, 5, 9, 13},
       nullptr},
      {"periodic on two rows", selected_main(1, periodic(4, field_values({0, 1, 0, 0}))), {}, PAST},
      {"sparse",
       selected_main(3, sparse({{7, B128(1, 0)}, {2, B128()}, {3, B128(1, 0)}})),
       {3, 7},
       nullptr},
      {"sparse past", selected_main(2, sparse({{7, B128(1, 0)}, {2, B128()}})), {}, PAST},
      {"sparse zero past the height", selected_main(2, sparse({{7, B128()}})), {}, nullptr},
      {"segments",
       selected_main(4, {FixedShape::Segments{{{2, 2, 0, field_values({0, 1})},
                                               {3, 1, 6, field_values({1, 1, 0})}}}}),
       {1, 3, 6, 7},
       nullptr},
  };
  for (const Case& c : cases) {
    auto r = plan_single(c.table);
    if (c.message) {
      EXPECT_EQ(outcome(r), (Outcome{"logup_bus", c.message})) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(rows_of(*r), c.rows) << c.name;
      EXPECT_EQ(emission_count(*r), c.rows.size()) << c.name;
    }
  }
}

TEST(OrderedBusTest, AbsentSelectorEmitsOnEveryRow) {
  Table t = main_table(10, {ranked("bus", REQ)});
  RankRows r = plan_single(t).value();
  EXPECT_EQ(emission_count(r), 1024u);
  // A missing selector is stored as a single segment with stride 1 and count 1024, so a tall table
  // needs no list of its rows.
  const auto& seg = std::get<SelectorPlan::Segments>(r.rows).segments;
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_EQ(seg[0], (RankSegment{{0}, 1, 1024, 0}));
  // A height of 2^64 does not fit in uint64_t, so it has to be refused before the shift that
  // computes it.
  EXPECT_EQ(outcome(plan_emit_rank(SelectorPlan{SelectorPlan::Periodic{1, {0}}}, 64)),
            (Outcome{"emit_rank", "table num_vars exceeds the address width"}));
}

TEST(OrderedBusTest, EndpointRules) {
  const B128 one(1, 0);
  auto with_sources = [](std::vector<BusSource> sources) {
    return endpoint("bus", std::move(sources));
  };
  // Both special endpoints carry a valid rank source, and the paired one selects a properly pinned
  // column. That leaves the Lookup kind and the recv_selector as the sole reasons for refusal.
  PermutationCheck lookup = ranked("bus", RESP);
  lookup.spec.kind = BusKind::Lookup;
  PermutationCheck paired = ranked("bus", RESP, 1);
  paired.spec.recv_selector = 1;
  // Both tables get all these pins in every case, but column 4 with its zero stride causes an
  // error only when an endpoint selects it. Column 0 is left unpinned, which makes it the witness
  // selector.
  const std::vector<FixedColumn> pins = {
      fixed(1, cadence(1, 4, 0, field_values({1}))), fixed(2, {FixedShape::LastRow{}}),
      fixed(3, dense(field_values({1, 0}))),         fixed(4, cadence(0, 1, 0, {})),
      fixed(5, cadence(1, 2, 0, {B128(2, 0)})),      fixed(6, {FixedShape::FirstRow{}}),
      fixed(7, {FixedShape::Custom{{true}}}),
  };
  const char* logup = "logup_bus";
  // One ranked endpoint makes the whole bus ordered, so a plain or empty endpoint elsewhere on it
  // is refused. Key sources may be swapped as long as the rank keeps its slot and the width
  // agrees; moving the rank to the front or adding a constant breaks that.
  struct Case {
    const char* name;
    std::vector<PermutationCheck> main_eps;
    std::vector<PermutationCheck> chiplet_eps;
    Outcome want;
  } cases[] = {
      {"same key shape",
       {with_sources({column_source(0), columns_source({1, 2, 3}), emit_source(REQ)})},
       {with_sources({columns_source({1, 2, 3}), column_source(0), emit_source(RESP)})},
       OK},
      {"key shape differs",
       {with_sources({column_source(0), columns_source({1, 2, 3}), emit_source(REQ)})},
       {with_sources({emit_source(RESP), column_source(0), columns_source({1, 2, 3})})},
       {logup, "ordered bus endpoints disagree on the EmitRank slot position or on the key width"}},
      {"key width differs",
       {with_sources({column_source(0), emit_source(REQ)})},
       {with_sources({column_source(0), emit_source(RESP), constant_source(one)})},
       {logup, "ordered bus endpoints disagree on the EmitRank slot position or on the key width"}},
      {"plain endpoint on an ordered bus",
       {ranked("bus", REQ)},
       {with_sources({column_source(0), le_bytes_source(2)})},
       {logup,
        "ordered bus endpoint has no EmitRank source; a witness column in the clock slot mimics "
        "any rank"}},
      {"empty endpoint on an ordered bus",
       {ranked("bus", REQ)},
       {with_sources({})},
       {logup,
        "ordered bus endpoint has no EmitRank source; a witness column in the clock slot mimics "
        "any rank"}},
      {"two ranks",
       {with_sources({emit_source(REQ), emit_source(REQ)})},
       {},
       {logup, "ordered bus endpoint carries more than one EmitRank source"}},
      {"lookup",
       {ranked("bus", REQ)},
       {lookup},
       {logup, "ordered bus endpoint is Lookup kind; ranks order Permutation buses only"}},
      {"recv selector",
       {paired},
       {},
       {logup, "ordered bus endpoint has a recv_selector; a paired row has no single rank"}},
      {"witness selector",
       {ranked("bus", REQ, 0)},
       {},
       {logup,
        "ordered bus selector is a witness column; the verifier counts ranks over the pinned "
        "shape"}},
      {"cadence selector", {ranked("bus", REQ, 1)}, {}, OK},
      {"last row selector",
       {ranked("bus", REQ, 2)},
       {},
       {logup,
        "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse"}},
      {"first row selector",
       {ranked("bus", REQ, 6)},
       {},
       {logup,
        "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse"}},
      {"custom selector",
       {ranked("bus", REQ, 7)},
       {},
       {logup,
        "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse"}},
      {"dense selector",
       {ranked("bus", REQ, 3)},
       {},
       {logup,
        "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse"}},
      {"invalid shape",
       {ranked("bus", REQ, 4)},
       {},
       {"fixed_column", "Cadence stride must be non-zero"}},
      {"non-binary cadence", {ranked("bus", REQ, 5)}, {}, {logup, NOT_BINARY}},
  };
  for (const Case& c : cases) {
    std::vector<Table> tables = {main_table(4, c.main_eps, pins), chiplet(4, c.chiplet_eps, pins)};
    EXPECT_EQ(outcome(check_ordered_bus_endpoints(views(tables))), c.want) << c.name;
  }
}

TEST(OrderedBusTest, SelectorBinary) {
  // The result lists the positions of the ones, so {0, 1, 1, 0} gives 1 and 2.
  EXPECT_EQ(check_selector_binary(field_values({0, 1, 1, 0})).value(),
            (std::vector<uint64_t>{1, 2}));
  // This value shares its first word with one, so the comparison must cover both words.
  EXPECT_EQ(outcome(check_selector_binary(std::vector<B128>{B128(1, 1)})),
            (Outcome{"logup_bus", NOT_BINARY}));
  EXPECT_EQ(outcome(check_selector_binary(std::vector<B128>{B128(2, 0)})),
            (Outcome{"logup_bus", NOT_BINARY}));
  EXPECT_EQ(outcome(plan_single(selected_main(3, sparse({{1, B128(2, 0)}})))),
            (Outcome{"logup_bus", NOT_BINARY}));
}

// The chiplet-with-no-selector endpoint in front of the main table's endpoint.
TEST(OrderedBusTest, HeightDependentChipletEndpointComesLastOnItsSide) {
  // A start rank is the sum of the counts before it, so a count that follows a chiplet's height
  // would move every later rank on that side. A Cadence count is fixed by its shape and may come
  // first. The sides are summed apart, so an opposite-side endpoint may follow. Of two
  // height-dependent chiplets on one side, one is always in front, so that case fails.
  Table main_req = main_table(3, {ranked("bus", REQ)});
  Table main_resp = main_table(3, {ranked("bus", RESP)});
  Table chip_req = chiplet(3, {ranked("bus", REQ)});
  Table chip_periodic =
      chiplet(3, {ranked("bus", REQ, 1)}, {fixed(1, periodic(2, field_values({1, 0})))});
  Table chip_cadence =
      chiplet(3, {ranked("bus", REQ, 1)}, {fixed(1, cadence(1, 2, 0, field_values({1})))});
  struct Case {
    const char* name;
    std::vector<Table> tables;
    bool ok;
  } cases[] = {
      {"chiplet first, same side", {chip_req, main_req}, false},
      {"main first, same side", {main_req, chip_req}, true},
      {"chiplet first, opposite sides", {chip_req, main_resp}, true},
      {"periodic chiplet first", {chip_periodic, main_req}, false},
      {"cadence chiplet first", {chip_cadence, main_req}, true},
      {"two height-dependent chiplets", {main_req, chip_req, chip_periodic}, false},
  };
  for (const Case& c : cases) {
    Outcome want = c.ok ? OK : Outcome{"logup_bus", LAST_ON_SIDE};
    EXPECT_EQ(outcome(check_ordered_bus_endpoints(views(c.tables))), want) << c.name;
  }
}

TEST(OrderedBusTest, StartRanksFollowTheGivenTableOrder) {
  // Chiplets emitting 8 and 4 times on the Requester side (Cadence selectors), and a main
  // table whose Sparse selector emits twice.
  auto cadence_chiplet = [](uint64_t num_vars, std::vector<PermutationCheck> eps) {
    // One cadence step per row makes the chiplet emit on its full height, 8 or 4 times, while the
    // count stays independent of that height.
    uint64_t h = uint64_t{1} << num_vars;
    return chiplet(num_vars, std::move(eps), {fixed(0, cadence(1, h, 0, field_values({1})))});
  };
  Table chip8 = cadence_chiplet(3, {ranked("bus", REQ, 0)});
  // The endpoint on the other bus comes first to show that ranks are counted per bus: it starts at
  // 0, while its neighbour continues at 8.
  Table chip4 = cadence_chiplet(2, {ranked("other", RESP, 0), ranked("bus", REQ, 0)});
  Table main2 = main_table(4, {ranked("bus", REQ, 0)},
                           {fixed(0, sparse({{9, B128(1, 0)}, {3, B128(1, 0)}}))});
  {
    auto plans = plan_emit_ranks(views({chip8, chip4})).value();
    EXPECT_EQ(plans[0][0]->start, 0u);
    EXPECT_EQ(plans[1][1]->start, 8u);
    EXPECT_EQ(plans[1][1]->num_vars, 2u);
    EXPECT_EQ(plans[1][0]->start, 0u);
  }
  {
    // Main table first, then the chiplets: the order of the prove path.
    auto plans = plan_emit_ranks(views({main2, chip8, chip4})).value();
    EXPECT_EQ(plans[0][0]->start, 0u);
    EXPECT_EQ(rows_of(plans[0][0]->rows), (std::vector<uint64_t>{3, 9}));
    EXPECT_EQ(plans[1][0]->start, 2u);
    EXPECT_EQ(plans[2][1]->start, 10u);
  }
  {
    // Chiplets first: the main table's endpoint starts after both.
    auto plans = plan_emit_ranks(views({chip8, chip4, main2})).value();
    EXPECT_EQ(plans[0][0]->start, 0u);
    EXPECT_EQ(plans[1][1]->start, 8u);
    EXPECT_EQ(plans[2][0]->start, 12u);
  }
  // A chiplet without selector: accepted behind the main table, refused in front of it.
  Table chip_all = chiplet(3, {ranked("bus", REQ)});
  auto plans = plan_emit_ranks(views({main2, chip_all})).value();
  EXPECT_EQ(plans[1][0]->start, 2u);
  EXPECT_EQ(emission_count(plans[1][0]->rows), 8u);
  EXPECT_EQ(outcome(plan_emit_ranks(views({chip_all, main2}))),
            (Outcome{"logup_bus", LAST_ON_SIDE}));
}

TEST(OrderedBusTest, ProvePathNeedsEveryHeight) {
  Table t = unknown_chiplet({ranked("bus", REQ)});
  // Start ranks need actual counts, so planning refuses an unknown height. Collecting side totals
  // accepts the same table and leaves the total without a value.
  EXPECT_EQ(outcome(plan_emit_ranks(views({t}))),
            (Outcome{"emit_rank", "rank clocks need the height of every table"}));
  Table wide = chiplet(64, {ranked("bus", REQ)});
  EXPECT_EQ(outcome(plan_emit_ranks(views({wide}))),
            (Outcome{"emit_rank", "table num_vars exceeds the address width"}));
}

TEST(OrderedBusTest, SideTotalLimit) {
  // The limit is p - 1, so a sum that lands exactly on it is still accepted and one more emission
  // is refused.
  EXPECT_EQ(add_emissions_checked(MAX_SIDE_EMISSIONS - 1, 1).value(), 67280421310720u);
  EXPECT_EQ(outcome(add_emissions_checked(MAX_SIDE_EMISSIONS, 1)), (Outcome{"logup_bus", REPEAT}));
  // A plain 64-bit sum would wrap to 1 here and pass a comparison made afterwards, so the addition
  // must detect overflow.
  EXPECT_EQ(outcome(add_emissions_checked(UINT64_MAX, 2)), (Outcome{"logup_bus", REPEAT}));
  // Cadence selectors of one row per step give exact counts without a height.
  auto emitting = [](uint64_t count) {
    return unknown_chiplet({ranked("bus", REQ, 0)},
                           {fixed(0, cadence(1, count, 0, field_values({1})))});
  };
  // Neither table passes the limit alone. The two counts add up to exactly p - 1, and the extra
  // table below takes the side over it.
  std::vector<Table> at_limit = {emitting(MAX_SIDE_EMISSIONS - 5), emitting(5)};
  SideTotals totals = collect_ordered_buses(views(at_limit)).value();
  EXPECT_EQ(totals.at({"bus", 0}), std::optional<uint64_t>(67280421310720u));
  at_limit.push_back(emitting(1));
  EXPECT_EQ(outcome(collect_ordered_buses(views(at_limit))), (Outcome{"logup_bus", REPEAT}));
  // The prove path applies the same limit to known heights.
  Table big = chiplet(46, {ranked("bus", REQ)});  // 2^46 = 70,368,744,177,664 rows
  EXPECT_EQ(outcome(plan_emit_ranks(views({big}))), (Outcome{"logup_bus", REPEAT}));
}

TEST(OrderedBusTest, Balance) {
  constexpr const char* UNBALANCED =
      "ordered bus sides emit different counts; the bus cannot balance";
  auto cadence_ep = [](EmitSide side, uint64_t count) {
    return std::pair{ranked("bus", side, 0), fixed(0, cadence(1, count, 0, field_values({1})))};
  };
  auto table = [](std::vector<std::pair<PermutationCheck, FixedColumn>> eps) {
    Table t = unknown_chiplet({});
    for (auto& [pc, fc] : eps) {
      // Every pair arrives with column 0 as both selector and pin. Renumbering by the current
      // column count gives each endpoint its own pin, and it must happen before the push, which
      // changes that count.
      pc.spec.selector = t.fixed_columns.size();
      fc.col_idx = t.fixed_columns.size();
      t.endpoints.push_back(pc);
      t.fixed_columns.push_back(fc);
    }
    return t;
  };
  // Totals are compared per bus over all tables, so 3 + 1 requests match 4 responses. The
  // comparison needs both totals: a side with no endpoint or with an unknown height is accepted. A
  // known height of 2^2 = 4 rows does count, and fails against 5.
  struct Case {
    const char* name;
    std::vector<Table> tables;
    bool ok;
  } cases[] = {
      {"equal", {table({cadence_ep(REQ, 3), cadence_ep(RESP, 3)})}, true},
      {"unequal", {table({cadence_ep(REQ, 3), cadence_ep(RESP, 4)})}, false},
      {"summed over tables",
       {table({cadence_ep(REQ, 3)}), table({cadence_ep(REQ, 1), cadence_ep(RESP, 4)})},
       true},
      {"one side only", {table({cadence_ep(REQ, 3)})}, true},
      {"unknown side", {table({cadence_ep(REQ, 3)}), unknown_chiplet({ranked("bus", RESP)})}, true},
      {"known heights compared",
       {chiplet(2, {ranked("bus", REQ)}), table({cadence_ep(RESP, 5)})},
       false},
  };
  for (const Case& c : cases) {
    Outcome want = c.ok ? OK : Outcome{"logup_bus", UNBALANCED};
    EXPECT_EQ(outcome(check_ordered_bus_balance(views(c.tables))), want) << c.name;
  }
  // Height unknown: an absent selector leaves its side total unknown.
  SideTotals totals =
      collect_ordered_buses(views({unknown_chiplet({ranked("bus", RESP)})})).value();
  // The side still has an entry, only without a number. Leaving the entry out would make it look
  // like a side with no endpoint.
  EXPECT_EQ(totals.at({"bus", 1}), std::nullopt);
}

}  // namespace
}  // namespace zintra
