/*
 * Checks how a chiplet definition is assembled from a builder's layout, circuit, buses and
 * boundaries, and which error finish() gives when a part is wrong. fill() loads one consistent
 * definition into a fresh builder; one test finishes it as it stands, and the others apply edits
 * on top and compare the outcome. Those edits count on the numbers in fill(): 35 virtual columns,
 * 4 rows, fixed columns 33 and 34, one public input. Several breaches step just past these limits,
 * so the two have to change together.
 */
#include "chiplets/chiplet_def_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chiplets/gadgets.h"

namespace zintra {
namespace {

using CT = ColumnType;
using Outcome = std::pair<std::string, std::string>;
const Outcome OK{"", ""};

// Reduces any result to its two error texts, so success and failure compare with one equality.
// Success is a pair of empty strings.
template <class R>
Outcome outcome(const R& r) {
  if (r.ok()) return OK;
  return {r.error().text, r.error().text2};
}

BusSource column_source(uint64_t c) { return {{SourceKind::Column{c}}, "v"}; }
BusSource rank_source(EmitSide side) { return {{SourceKind::EmitRank{side}}, "kappa_emit_rank"}; }

PermutationCheck bus(std::string id, std::vector<BusSource> sources, BusKind kind,
                     std::optional<uint64_t> selector = std::nullopt) {
  PermutationCheck pc;
  pc.bus_id = std::move(id);
  pc.spec.sources = std::move(sources);
  pc.spec.kind = kind;
  pc.spec.selector = selector;
  return pc;
}

// Both selectors use this one shape, which keeps the two sides of the ordered bus at equal counts.
FixedColumn two_rows(uint64_t col) { return {col, {FixedShape::Cadence{1, 2, 0, {B128::one()}}}}; }

// Virtual columns: 0..31 the bits of a packed word, 32 its value, 33 and 34 two selectors;
// physically a B32 word and two Bit columns. An ordered bus balanced over two rows a side,
// a sub-chiplet in its namespace, a public-input and a constant boundary.
void fill(ChipletDefBuilder& b) {
  const Packed word = b.layout.push_packed_words(1);
  // Gives physical column 0, the packed word, a second virtual column that holds its value next to
  // its 32 bits. The later steps hard-code the resulting numbers, hence the two assertions.
  const ColRange value = b.layout.reuse(0, 1);
  const ColRange sel = b.layout.push_columns(2, CT::Bit);
  ASSERT_EQ(value.start, 32u);
  ASSERT_EQ(sel.start, 33u);
  Circuit& c = b.circuit;
  const auto bits = input_range(c, word.base, 32);
  bit_packing(c, c.input(32, false), std::vector<Expr>(bits.begin(), bits.begin() + 32));
  // Where selector 33 is on, the next value must equal the current one, since in characteristic 2
  // a sum is zero only for equal terms. Together with the bit packing this makes the two roots
  // expected later.
  c.zero_when(c.input(33, false), c.input(32, true).add(c.input(32, false)));
  b.fixed_columns = {two_rows(33), two_rows(34)};
  // The two sides differ only in rank side and selector. The rank source is what lets a
  // permutation bus pass the clock check; the same kind of bus without one is refused below.
  b.permutation_checks = {
      bus("ord", {column_source(32), rank_source(EmitSide::Requester)}, BusKind::Permutation, 33),
      bus("ord", {column_source(32), rank_source(EmitSide::Responder)}, BusKind::Permutation, 34)};
  ChipletDef sub;
  sub.name = "sub";
  sub.permutation_checks = {bus("sub::x", {}, BusKind::Lookup)};
  b.inline_chiplets = {sub};
  b.inline_chiplet_kernels = {{0, 0, 0}};
  b.namespaces = {{"sub", 0, 1}};
  b.num_public_inputs = 1;
  // Each entry starts with column and row. Row 3 is the last of the 4 rows, and slot 0 is the only
  // public input, so slot 1 is already out of range.
  b.boundary_constraints = {{32, 3, {BoundaryTarget::PublicInput{0}}},
                            {0, 0, {BoundaryTarget::Constant{B128::one()}}}};
}

TEST(ChipletDefBuilderTest, AssemblesTheDefinition) {
  ChipletDefBuilder b("chip", 4);
  fill(b);
  auto r = std::move(b).finish();
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ChipletDef& d = *r;
  EXPECT_EQ(d.name, "chip");
  // The definition counts virtual columns here: 32 bits, the word's value and two selectors make
  // 35, while the physical layout lists only three.
  EXPECT_EQ(d.num_columns, 35u);
  EXPECT_EQ(d.column_layout, (std::vector<CT>{CT::B32, CT::Bit, CT::Bit}));
  ASSERT_TRUE(d.virtual_expander);
  EXPECT_EQ(d.virtual_column_layout, d.virtual_expander->virtual_layout);
  EXPECT_EQ(d.virtual_column_layout.size(), 35u);
  EXPECT_EQ(d.virtual_column_layout[32], CT::B32);
  EXPECT_EQ(d.constraint_ast.roots.size(), 2u);
  EXPECT_EQ(d.fixed_columns.size(), 2u);
  EXPECT_EQ(d.permutation_checks.size(), 2u);
  EXPECT_EQ(d.boundary_constraints.size(), 2u);
  EXPECT_EQ(d.inline_chiplets.size(), 1u);
  EXPECT_EQ(d.inline_chiplet_kernels.size(), 1u);

  // Plain columns only: no expander, and the factory checks pass.
  ChipletDefBuilder plain("plain", 8);
  plain.layout.push_columns(2, CT::Bit);
  plain.layout.push_columns(1, CT::B64);
  boolean_constraint(plain.circuit, plain.circuit.input(1, false));
  auto p = std::move(plain).finish();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(p->virtual_expander);
  // With nothing packed or reused, the virtual layout is simply the physical one.
  EXPECT_EQ(p->virtual_column_layout, (std::vector<CT>{CT::Bit, CT::Bit, CT::B64}));
  EXPECT_EQ(p->column_layout, p->virtual_column_layout);
  EXPECT_TRUE(ChipletDef::validate(*p, ChipletDefOrigin::Factory).ok());
}

using Edit = std::function<void(ChipletDefBuilder&)>;

TEST(ChipletDefBuilderTest, FinishChecksInOrder) {
  // One breach per check, in check order. Case i carries breaches i, i + 1, ... so each
  // check is seen to run before all later ones.
  struct Breach {
    Edit edit;
    Outcome error;
    bool odd_rows = false;  // the breach is a height of 6 rows
  };
  const std::vector<Breach> breaches = {
      {[](ChipletDefBuilder& b) { b.layout.reuse(9, 1); },
       {"virtual_expand", "reuse_pass_through: range exceeds declared physical columns"}},
      {[](ChipletDefBuilder& b) {
         // No rank source and no waiver, on a permutation bus. The other faulty buses before the
         // last one are lookups, so they do not trip this check.
         b.permutation_checks.push_back(bus("clockless", {column_source(0)}, BusKind::Permutation));
       },
       {"logup_bus",
        "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give "
        "a raw spec a RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the "
        "AIR constraint that forces per-row uniqueness"}},
      {[](ChipletDefBuilder& b) {
         // Columns run from 0 to 34, so 35 is the first one out of range.
         b.permutation_checks.push_back(bus("wide", {column_source(35)}, BusKind::Lookup));
       },
       {"circuit", "bus source column out of range"}},
      {[](ChipletDefBuilder& b) {
         // Column 0 is a witness bit; only 33 and 34 are fixed and may serve as selectors.
         b.permutation_checks.push_back(bus("w", {column_source(0)}, BusKind::Lookup, 0));
       },
       {"logup_bus",
        "bus selector or clock phase reads a witness column; every selector, recv_selector and "
        "PhaseColumn must be None or a member of the table's fixed_columns"}},
      {[](ChipletDefBuilder& b) {
         b.boundary_constraints.push_back({35, 0, {BoundaryTarget::Constant{}}});
       },
       {"circuit", "boundary constraint outside the trace"}},
      {[](ChipletDefBuilder&) {}, {"circuit", "num_rows must be a power of two"}, true},
      {[](ChipletDefBuilder& b) { b.fixed_columns.push_back(two_rows(33)); },
       {"fixed_column", "duplicate pin on same column"}},
      {[](ChipletDefBuilder& b) {
         b.boundary_constraints.push_back({32, 0, {BoundaryTarget::PublicInput{1}}});
       },
       {"circuit", "boundary public input slot out of range"}},
      {[](ChipletDefBuilder& b) {
         // The bus belongs to the outer chiplet, yet its id carries the prefix reserved for the
         // sub-chiplet.
         b.permutation_checks.push_back(bus("sub::own", {}, BusKind::Lookup));
       },
       {"circuit", "bus outside a namespace carries its prefix"}},
      {[](ChipletDefBuilder& b) {
         b.permutation_checks.push_back(bus("bad id", {}, BusKind::Lookup));
       },
       {"logup_bus",
        "bus_id has a non-graphic byte; bus ids must be graphic ASCII (0x21..=0x7E). A space, "
        "zero-width, or homoglyph byte forges a visually identical second bus that balances on "
        "its own"}},
      {[](ChipletDefBuilder& b) {
         // A second requester beside a single responder: the requesters now emit on four rows, the
         // responder on two.
         b.permutation_checks.push_back(bus("ord",
                                            {column_source(32), rank_source(EmitSide::Requester)},
                                            BusKind::Permutation, 33));
       },
       {"logup_bus", "ordered bus sides emit different counts; the bus cannot balance"}},
  };
  for (size_t i = 0; i < breaches.size(); ++i) {
    // The height is a constructor argument that no edit can change, so it is settled before the
    // builder exists. The bad height is breach 5: cases 0 to 5 are built with 6 rows, cases 6 to
    // 10 with 4.
    bool odd = false;
    for (size_t j = i; j < breaches.size(); ++j) odd |= breaches[j].odd_rows;
    ChipletDefBuilder b("chip", odd ? 6 : 4);
    fill(b);
    for (size_t j = i; j < breaches.size(); ++j) breaches[j].edit(b);
    EXPECT_EQ(outcome(std::move(b).finish()), breaches[i].error) << "breach " << i;
  }
}

TEST(ChipletDefBuilderTest, BoundaryRowsAndNamespaces) {
  const std::vector<std::pair<Edit, Outcome>> cases = {
      {[](ChipletDefBuilder& b) {
         // With 4 rows the last valid row is 3, so this passes the column bound and fails on the
         // row alone.
         b.boundary_constraints.push_back({0, 4, {BoundaryTarget::Constant{}}});
       },
       {"circuit", "boundary constraint outside the trace"}},
      // A bus of another sub-chiplet with the prefix; prefixes the bus ids do not start with.
      {[](ChipletDefBuilder& b) {
         // The new sub-chiplet lands at index 1, while the namespace covers only the one at index
         // 0.
         ChipletDef other;
         other.permutation_checks = {bus("sub::y", {}, BusKind::Lookup)};
         b.inline_chiplets.push_back(other);
       },
       {"circuit", "bus outside a namespace carries its prefix"}},
      {[](ChipletDefBuilder& b) {
         b.namespaces.push_back({"ordinal", 0, 1});
       },
       OK},
      {[](ChipletDefBuilder& b) {
         // The id "ord" begins with the letters "or" and still passes, so shared leading letters
         // alone do not count as carrying the prefix, unlike "sub::own" above.
         b.namespaces.push_back({"or", 0, 0});
       },
       OK},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ChipletDefBuilder b("chip", 4);
    fill(b);
    cases[i].first(b);
    EXPECT_EQ(outcome(std::move(b).finish()), cases[i].second) << "case " << i;
  }
}

}  // namespace
}  // namespace zintra
