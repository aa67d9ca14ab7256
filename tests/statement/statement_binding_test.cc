/*
 * Checks which bytes the statement, chiplet and lookup bus absorbers put into a transcript, and in
 * which order. Each test writes the wanted records into an Expect, loads those bytes into a second
 * transcript in one raw absorb, and squeezes both with the same label. Equal output then stands
 * for equal content. The lookup bus test also replays the challenges, because drawing them changes
 * the transcript state that later records build on.
 */
#include "statement/statement_binding.h"

#include <gtest/gtest.h>

#include "field/felt16.h"

namespace zintra {
namespace {

// The bytes a transcript should have absorbed, written record by record.
struct Expect {
  std::vector<uint8_t> bytes;
  // Labels go in as bare bytes, with neither a length nor a separator, so a renamed label changes
  // the expected content.
  Expect& label(std::string_view l) {
    bytes.insert(bytes.end(), l.begin(), l.end());
    return *this;
  }
  // Eight bytes, least significant first: 48 becomes 0x30 followed by seven zero bytes.
  Expect& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Expect& u64(std::string_view l, uint64_t v) { return label(l).u64(v); }
  Expect& raw(std::span<const uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // The element goes through to_felt16 first and is appended without a length, unlike str.
  Expect& felt(std::string_view l, B128 v) { return label(l).raw(to_felt16(v).bytes); }
  // A string carries its length as a u64 between label and content, so "beta" is the label, the
  // number 4, then four bytes.
  Expect& str(std::string_view l, std::string_view s) {
    return u64(l, s.size()).raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // Everything is absorbed in a single raw call, so a match also means that the code under test
  // adds no framing beyond what the Expect spells out.
  Transcript transcript() const {
    Transcript t;
    t.absorb_raw(bytes);
    return t;
  }
};

// Two transcripts hold the same content when they squeeze the same bytes.
void expect_same(Transcript got, const Expect& want) {
  // Squeezing changes a transcript. The argument is taken by value, so the caller's own transcript
  // stays as it was.
  Transcript w = want.transcript();
  EXPECT_EQ(got.squeeze("check"), w.squeeze("check"));
}

// The absorbed numbers 40, 64 and 12 all differ, so two swapped fields cannot cancel out in the
// comparison.
Config config() {
  Config c;
  c.num_queries = 40;
  c.ldt_support_size = 64;
  c.min_security_bits = 99;  // not absorbed
  c.outer_queries = 12;
  c.zero_knowledge = true;
  return c;
}

// The bytes run 1, 8, 15 up to 218 without repeating or exceeding a byte, so a reordered or
// shortened id shows.
ProgramId some_id() {
  ProgramId id;
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i * 7 + 1);
  return id;
}

// Builds the fixed head of a statement. The values 64, 1, 40 and 12 repeat those set in config()
// and must change together with them.
Expect statement_head(uint64_t num_columns, uint64_t num_rows, uint64_t row_bytes) {
  Expect e;
  // The view points into the temporary returned by some_id(), which lives until the end of this
  // statement. That is enough, since str copies the bytes.
  e.str("program_id", std::string_view(reinterpret_cast<const char*>(some_id().data()), 32));
  e.u64("num_columns", num_columns).u64("num_rows", num_rows).u64("ldt_support_size", 64);
  e.u64("zero_knowledge", 1).u64("num_queries", 40).u64("outer_queries", 12);
  e.u64("main_row_bytes", row_bytes);
  return e;
}

TEST(StatementBindingTest, PlainStatementIsEightRecords) {
  Program p;
  p.num_columns = 3;
  Instance inst;
  inst.num_rows = 16;
  Transcript t;
  absorb_statement(some_id(), p, inst, 48, t, config());
  // Empty chiplet lists must add nothing, not even a count, or the eight records would no longer
  // match.
  absorb_chiplets({}, {}, {}, t);
  expect_same(t, statement_head(3, 16, 48));

  Config off = config();
  // Only this flag differs from the first run, so a different squeeze shows that its value is
  // bound.
  off.zero_knowledge = false;
  Transcript t2;
  absorb_statement(some_id(), p, inst, 48, t2, off);
  Expect e = statement_head(3, 16, 48);
  Transcript differs = e.transcript();
  EXPECT_NE(t2.squeeze("check"), differs.squeeze("check"));
}

TEST(StatementBindingTest, PublicInputsAndBoundaries) {
  // The two words differ and neither repeats a byte, so swapped words or reversed bytes would
  // change the record.
  const B128 k(0x0102030405060708, 0xa0b0c0d0e0f00010);
  Program p;
  p.num_columns = 2;
  // Column 2 is listed before column 1, so the expected records show that declaration order is
  // kept instead of sorting by column.
  p.boundary_constraints = {{2, 3, {BoundaryTarget::PublicInput{0}}},
                            {1, 0, {BoundaryTarget::Constant{k}}}};
  Instance inst;
  inst.num_rows = 8;
  inst.public_inputs = {B128(5, 0), k};
  Transcript t;
  absorb_statement(some_id(), p, inst, 8, t, config());

  Expect e = statement_head(2, 8, 8);
  // Public inputs come before boundaries, and neither list is preceded by a count. The kind
  // decides the last record of a boundary: 0 is followed by a public input index, 1 by the
  // constant itself.
  e.felt("public_input", B128(5, 0)).felt("public_input", k);
  e.u64("chiplet_bnd_col", 2).u64("chiplet_bnd_row", 3).u64("chiplet_bnd_kind", 0);
  e.u64("chiplet_bnd_pub", 0);
  e.u64("chiplet_bnd_col", 1).u64("chiplet_bnd_row", 0).u64("chiplet_bnd_kind", 1);
  e.felt("chiplet_bnd_const", k);
  expect_same(t, e);
}

// The argument is the base-two logarithm of the height: 3 gives 8 rows and 0 gives a single row.
ColumnTrace trace(uint64_t num_vars) { return ColumnTrace::create(num_vars).value(); }

TEST(StatementBindingTest, ChipletRecords) {
  ChipletDef a, b, c;
  a.name = "alpha";
  a.num_columns = 4;
  a.boundary_constraints = {{1, 2, {BoundaryTarget::PublicInput{3}}}};
  b.name = "beta";
  b.num_columns = 1;
  c.name = "gamma";  // no trace: not absorbed
  const ChipletDef defs[] = {a, b, c};
  std::vector<ColumnTrace> traces;
  traces.push_back(trace(3));
  traces.push_back(trace(0));
  // One plan per definition, while there are only two traces. The third definition therefore has a
  // plan but no height, and leaves no record.
  const RingSwitchPlan plans[] = {
      RingSwitchPlan::build(std::vector<ColumnType>(2, ColumnType::B64), nullptr, 1, 1).value(),
      RingSwitchPlan::build(std::vector<ColumnType>{ColumnType::Bit}, nullptr, 0, 0).value(),
      RingSwitchPlan::build({}, nullptr, 0, 0).value(),
  };
  Transcript t;
  absorb_chiplets(defs, traces, plans, t);
  Expect e;
  e.str("chiplet_name", "alpha").u64("chiplet_num_rows", 8).u64("chiplet_num_cols", 4);
  // Two B64 columns give 8 + 8 bytes, and the two counts of 1 passed to build account for 16 each,
  // 48 in all. The row size follows the plan, while the column count 4 above comes from the
  // definition.
  e.u64("chiplet_row_bytes", 8 + 8 + 16 + 16);
  e.u64("chiplet_bnd_col", 1).u64("chiplet_bnd_row", 2).u64("chiplet_bnd_kind", 0);
  e.u64("chiplet_bnd_pub", 3);
  // This chiplet has no boundaries, so its row size is directly followed by the end of the
  // content.
  e.str("chiplet_name", "beta").u64("chiplet_num_rows", 1).u64("chiplet_num_cols", 1);
  e.u64("chiplet_row_bytes", 4);
  expect_same(t, e);
}

PermutationCheck endpoint(std::string id, BusKind kind) {
  PermutationCheck pc;
  pc.bus_id = std::move(id);
  pc.spec.kind = kind;
  return pc;
}

TEST(StatementBindingTest, NoLookupBus) {
  const PermutationCheck main[] = {endpoint("perm", BusKind::Permutation)};
  Transcript t;
  auto points = absorb_lookup_buses(main, {}, 16, {}, t);
  ASSERT_TRUE(points.ok());
  EXPECT_TRUE(points->empty());
  // A count of zero is still absorbed, so having no lookup bus is itself recorded.
  expect_same(t, Expect().u64("lookup_bus_count", 0));
}

// First come the count and the id and height of each bus in id order. Then each id is absorbed a
// second time, followed by one challenge per variable of that bus's height.
TEST(StatementBindingTest, LookupBusesInByteOrderWithTheirPoints) {
  // "b" is carried by the main table (height 1), "a" by the chiplet (height 8) and twice by
  // the main table; "perm" only by Permutation endpoints.
  const PermutationCheck main[] = {endpoint("b", BusKind::Lookup), endpoint("a", BusKind::Lookup),
                                   endpoint("a", BusKind::Lookup),
                                   endpoint("perm", BusKind::Permutation)};
  ChipletDef chip;
  chip.permutation_checks = {endpoint("a", BusKind::Lookup),
                             endpoint("perm", BusKind::Permutation)};
  const ChipletDef defs[] = {chip};
  std::vector<ColumnTrace> traces;
  traces.push_back(trace(3));
  Transcript t;
  auto points = absorb_lookup_buses(main, defs, 1, traces, t);
  ASSERT_TRUE(points.ok());

  Expect e;
  e.u64("lookup_bus_count", 2);
  e.str("lookup_bus_id", "a").u64("lookup_bus_n_max", 8);
  e.str("lookup_bus_id", "b").u64("lookup_bus_n_max", 1);
  // The repeated id comes after the headers of both buses, not directly after its own header.
  e.str("lookup_bus_id", "a");
  Transcript replay = e.transcript();
  std::vector<B128> want_a;
  // Height 8 is 2^3, hence three challenges. They must be drawn before "b" is absorbed, since they
  // depend on the state at this point.
  for (int i = 0; i < 3; ++i) want_a.push_back(replay.challenge("r_bus"));
  // Height 1 needs no challenge, yet the id is still absorbed, and the bus keeps an empty entry in
  // the result.
  replay.absorb_bytes("lookup_bus_id", std::vector<uint8_t>{'b'});
  EXPECT_EQ(t.squeeze("check"), replay.squeeze("check"));
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ(points->at("a"), want_a);
  EXPECT_TRUE(points->at("b").empty());
  EXPECT_EQ(points->begin()->first, "a");
}

TEST(StatementBindingTest, NMaxIsTheLargestCarryingHeight) {
  const PermutationCheck main[] = {endpoint("x", BusKind::Lookup)};
  ChipletDef chip;
  chip.permutation_checks = {endpoint("x", BusKind::Lookup)};
  // The heights are seen as 1024, 4096, 2048. With the largest in the middle, keeping just the
  // first or the last one would fail. 4096 is 2^12, so twelve coordinates are expected.
  const ChipletDef defs[] = {chip, chip};
  std::vector<ColumnTrace> traces;
  traces.push_back(trace(12));
  traces.push_back(trace(11));
  Transcript t;
  auto points = absorb_lookup_buses(main, defs, 1024, traces, t);
  ASSERT_TRUE(points.ok());
  EXPECT_EQ(points->at("x").size(), 12u);

  // Ids compare byte-wise, unsigned, a prefix first.
  std::map<std::string, uint64_t> n_max;
  const PermutationCheck ids[] = {endpoint("\x80", BusKind::Lookup),
                                  endpoint("ab", BusKind::Lookup), endpoint("a", BusKind::Lookup),
                                  endpoint("z", BusKind::Lookup)};
  collect_lookup_buses(ids, 4, n_max);
  std::vector<std::string> order;
  for (const auto& [id, n] : n_max) order.push_back(id);
  // std::string compares characters as unsigned bytes, so 0x80 sorts after "z" even on platforms
  // where char is signed.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "z", "\x80"}));
}

TEST(StatementBindingTest, NonPowerOfTwoHeightAbsorbsNothing) {
  const PermutationCheck main[] = {endpoint("x", BusKind::Lookup)};
  // Zero has no bit set and 12 has two, so both sides of the power-of-two rule are covered.
  for (uint64_t height : {0, 12}) {
    Transcript t;
    auto points = absorb_lookup_buses(main, {}, height, {}, t);
    ASSERT_FALSE(points.ok());
    EXPECT_TRUE(points.error().is_protocol("transcript",
                                           "lookup bus N_max must be a non-zero power of two"));
    EXPECT_EQ(points.error().message(),
              "Protocol error (transcript): lookup bus N_max must be a non-zero power of two");
    // The height check has to come before the bus count is absorbed: after an error the transcript
    // must equal an empty one.
    expect_same(t, Expect());
  }
}

}  // namespace
}  // namespace zintra
