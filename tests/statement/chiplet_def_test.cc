/*
 * Checks that validation accepts a sound chiplet definition and reports one predictable error when
 * several rules are broken. Small edits damage a valid base definition, sometimes two at a time,
 * and the outcome is compared for decoded and factory origins. Together the cases fix the order:
 * bus clocks, bus selectors, boundaries, pins, ordered buses, width, bus columns, then inline
 * kernel hints, with expander tiling ahead of the width for factories. Two further tests look at
 * the returned definition and at ordered buses of unknown height.
 */
#include <gtest/gtest.h>

#include <functional>

#include "statement/program.h"
#include "statement_builders.h"

namespace zintra {
namespace {

using namespace statement_test;
using CT = ColumnType;

// A valid definition: four virtual columns, three roots, one clocked bus selected by a pinned
// column and one inline chiplet of two roots and two columns.
ChipletDef base_def() {
  ChipletDef d;
  d.name = "chip";
  d.num_columns = 4;
  d.column_layout = {CT::Bit, CT::B8, CT::B32, CT::Bit};
  d.virtual_column_layout = d.column_layout;
  d.constraint_ast.nodes.push_back({AstNode::Column{0, false}});
  d.constraint_ast.roots = {0, 0, 0};
  d.boundary_constraints.push_back({1, 0, {BoundaryTarget::Constant{B128(5, 0)}}});
  // Pinning column 0 is what lets the bus below use it as a selector; unpinned, it would count as
  // a witness column.
  d.fixed_columns.push_back(fixed(0, cadence(2, 1, 0, field_values({1, 0}))));
  d.permutation_checks.push_back(
      endpoint("chip::io", {column_source(1), le_bytes_source(2)}, BusKind::Permutation, 0));
  ChipletDef inner;
  inner.name = "inner";
  inner.num_columns = 2;
  inner.constraint_ast.roots = {0, 0};
  d.inline_chiplets.push_back(inner);
  // The inner chiplet needs two roots and two columns, so 1 + 2 = 3 and 2 + 2 = 4 end right at the
  // limits, and either offset raised by one must fail.
  d.inline_chiplet_kernels.push_back({0, 1, 2});  // exactly the remaining roots and columns
  return d;
}

using Edit = std::function<void(ChipletDef&)>;

void unclocked_bus(ChipletDef& d) { d.permutation_checks[0].spec.sources.pop_back(); }
// Column 3 exists but has no pin, so the pin rule and not a range rule rejects it.
void witness_selector(ChipletDef& d) { d.permutation_checks[0].spec.selector = 3; }
void public_boundary(ChipletDef& d) {
  d.boundary_constraints.push_back({2, 0, {BoundaryTarget::PublicInput{0}}});
}
void far_boundary(ChipletDef& d) {
  // Column 4 is one past the end and the target is a public input as well, so this edit carries
  // two faults and shows that the index is judged first.
  d.boundary_constraints.push_back({4, 0, {BoundaryTarget::PublicInput{0}}});
}
void far_pin(ChipletDef& d) { d.fixed_columns.push_back(fixed(4, {FixedShape::LastRow{}})); }
void double_rank(ChipletDef& d) {
  d.permutation_checks.push_back(
      endpoint("r", {emit_source(EmitSide::Responder), emit_source(EmitSide::Responder)}));
}
void wide_count(ChipletDef& d) { d.num_columns = 5; }
// An expander of one physical column yielding 4 virtual columns, its layout replacing the
// definition's.
void with_expander(ChipletDef& d) {
  VirtualExpanderBuilder b;
  // In the expanded layout column 2 is wider than a bit and column 3 is a Bit: the pin cases below
  // put the value 2 in each, and only column 3 refuses it.
  b.control_bits(1).pass_through(1, CT::B8).reuse_pass_through(1, 1).reuse_pass_through(0, 1);
  d.virtual_expander = b.build().value();
  d.column_layout = {CT::Bit, CT::B8};
  // Left empty because validation goes by the expander's own layout; a later case fills this field
  // with three mismatched entries and still expects success.
  d.virtual_column_layout.clear();
}

Edit both(Edit a, Edit b) {
  // The edits are captured by value since the lambda outlives the parameters. They run in the
  // order given, so a second edit can build on the layout with_expander has set.
  return [a, b](ChipletDef& d) {
    a(d);
    b(d);
  };
}

TEST(ChipletDefValidateTest, ChecksInOrder) {
  const Outcome tile{"chiplet", "virtual_expander does not tile column_layout"};
  const Outcome width{"chiplet", "num_columns does not match the virtual column layout"};
  const Outcome hint{"chiplet", "inline kernel hint outside the snapshot"};
  const Outcome no_clock{"logup_bus",
                         "permutation bus lacks per-row clock stitching; give the Service an "
                         "EmitRank slot, give a raw spec a RowIndexLeBytes or RowIndexByte "
                         "source, or add a clock_waiver citing the AIR constraint that forces "
                         "per-row uniqueness"};
  const Outcome witness{"logup_bus",
                        "bus selector or clock phase reads a witness column; every selector, "
                        "recv_selector and PhaseColumn must be None or a member of the table's "
                        "fixed_columns"};
  const Outcome constant{"boundary", "chiplet boundaries must use BoundaryTarget::Constant"};
  const Outcome far{"boundary", "chiplet boundary col_idx out of range"};
  const Outcome pin{"fixed_column", "col_idx out of range"};
  const Outcome bit{"fixed_column", "Bit fixed column value not in {0,1}"};
  const Outcome ranks{"logup_bus", "ordered bus endpoint carries more than one EmitRank source"};
  const Outcome bus_column{"circuit", "bus source column out of range"};
  // Replaces the plain column and keeps the clock at index 1, so the clock check passes and the
  // range check is reached.
  const auto far_source = [](ChipletDef& d) {
    d.permutation_checks[0].spec.sources[0] = column_source(4);
  };
  struct Case {
    const char* name;
    Edit edit;
    Outcome decoded;
    Outcome factory;
  } cases[] = {
      {"valid", [](ChipletDef&) {}, OK, OK},
      {"clock before everything", both(unclocked_bus, both(witness_selector, far_boundary)),
       no_clock, no_clock},
      {"selectors before boundaries", both(witness_selector, far_boundary), witness, witness},
      {"public-input target", public_boundary, constant, constant},
      {"index before target", far_boundary, far, far},
      {"boundaries before pins", both(public_boundary, far_pin), constant, constant},
      {"pins before ordered buses", both(far_pin, double_rank), pin, pin},
      {"ordered buses before widths", both(double_rank, wide_count), ranks, ranks},
      {"width", wide_count, width, width},
      {"expander layout", with_expander, OK, OK},
      {"pin types from the expander layout",
       both(with_expander,
            [](ChipletDef& d) { d.fixed_columns.push_back(fixed(2, dense({B128(2, 0)}))); }),
       OK, OK},
      {"bit pin from the expander layout",
       both(with_expander,
            [](ChipletDef& d) { d.fixed_columns.push_back(fixed(3, dense({B128(2, 0)}))); }),
       bit, bit},
      {"expander must tile in factories",
       both(with_expander, [](ChipletDef& d) { d.column_layout.push_back(CT::B8); }), OK, tile},
      {"tiling before width",
       both(with_expander,
            [](ChipletDef& d) {
              // A third physical column breaks the tiling, and a count of 3 disagrees with the
              // four expanded columns. Tiling is not enforced for a decoded definition, so that
              // origin reports the width instead.
              d.column_layout.push_back(CT::B8);
              d.num_columns = 3;
            }),
       width, tile},
      {"width against the expander layout",
       both(with_expander, [](ChipletDef& d) { d.virtual_column_layout.assign(3, CT::Bit); }), OK,
       OK},
      {"hint index", [](ChipletDef& d) { d.inline_chiplet_kernels[0].chiplet_idx = 1; }, hint,
       hint},
      {"hint one root more", [](ChipletDef& d) { d.inline_chiplet_kernels[0].root_offset = 2; },
       hint, hint},
      {"hint one column more", [](ChipletDef& d) { d.inline_chiplet_kernels[0].column_offset = 3; },
       hint, hint},
      {"hint offset wraps",
       [](ChipletDef& d) { d.inline_chiplet_kernels[0].root_offset = UINT64_MAX; }, hint, hint},
      {"width before hints",
       both(wide_count, [](ChipletDef& d) { d.inline_chiplet_kernels[0].chiplet_idx = 9; }), width,
       width},
      {"bus source past the columns", far_source, bus_column, bus_column},
      {"width before bus columns", both(wide_count, far_source), width, width},
      {"bus columns before hints",
       both(far_source, [](ChipletDef& d) { d.inline_chiplet_kernels[0].chiplet_idx = 9; }),
       bus_column, bus_column},
  };
  for (const Case& c : cases) {
    for (ChipletDefOrigin origin : {ChipletDefOrigin::Decoded, ChipletDefOrigin::Factory}) {
      // Built anew for each origin, as the edit changes it and validate takes it by move.
      ChipletDef d = base_def();
      c.edit(d);
      auto r = ChipletDef::validate(std::move(d), origin);
      EXPECT_EQ(outcome(r), origin == ChipletDefOrigin::Decoded ? c.decoded : c.factory)
          << c.name << (origin == ChipletDefOrigin::Decoded ? " (decoded)" : " (factory)");
    }
  }
}

TEST(ChipletDefValidateTest, AcceptedDefinitionIsReturnedWhole) {
  ChipletDef d = ChipletDef::validate(base_def(), ChipletDefOrigin::Factory).value();
  EXPECT_EQ(d.name, "chip");
  EXPECT_EQ(d.inline_chiplets.size(), 1u);
  EXPECT_EQ(d.permutation_checks[0].bus_id, "chip::io");
  EXPECT_EQ(d.boundary_constraints[0].target.is_constant(), true);
}

TEST(ChipletDefValidateTest, OrderedBusesWithUnknownHeight) {
  // Totals of a definition are only collected: unequal sides pass, the rank-label limit not.
  auto ranked_def = [](uint64_t req, uint64_t resp) {
    ChipletDef d = base_def();
    d.permutation_checks = {ranked("ord", EmitSide::Requester, 0),
                            ranked("ord", EmitSide::Responder, 1)};
    // Both selectors need pins of their own, as the base pins column 0 alone. The second cadence
    // argument sets how often a side emits, so 3 and 4 give the unequal totals.
    d.fixed_columns = {fixed(0, cadence(1, req, 0, field_values({1}))),
                       fixed(1, cadence(1, resp, 0, field_values({1})))};
    return d;
  };
  EXPECT_TRUE(ChipletDef::validate(ranked_def(3, 4), ChipletDefOrigin::Decoded).ok());
  // The limit itself is already too many: p emissions on one side fail although the other side has
  // just one.
  EXPECT_EQ(outcome(ChipletDef::validate(ranked_def(67280421310721, 1), ChipletDefOrigin::Decoded)),
            (Outcome{"logup_bus",
                     "an ordered bus side emits p = 67280421310721 times or more; rank labels "
                     "would repeat"}));
}

}  // namespace
}  // namespace zintra
