/*
 * Builds serialized bundles from plain descriptions, runs them through verification and decoding,
 * and compares either the decoded records or the first error reported. Tests start from
 * BundleDesc{} or rich_bundle(), change a few fields and hand the description to decode().
 * Refusals are largely table-driven: an entry holds an edit with the component and message it
 * should cause, and a loop applies it to a fresh rich bundle. Entries that break two things at
 * once pin which check comes first, so reordering checks in the decoder changes results here.
 */
#include "statement/bundle_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/parallel.h"
#include "statement/bundle_verify.h"
#include "statement/table_height.h"
#include "testkit/bundle_builder.h"

namespace zintra {
namespace {

using namespace zintra::test;  // NOLINT

// Verification has to succeed before decode_bundle reads the bytes, and its error is returned as
// the result. Both the serialized bytes and the aligned view end with this call, so the names,
// labels and column data that the tests read afterwards must be held by the DecodedBundle itself.
Result<DecodedBundle> decode(const BundleDesc& d) {
  const Bytes bytes = build_bundle(d);
  AlignedBundle aligned(bytes);
  const Status verified = verify_bundle(aligned.bytes());
  if (!verified.ok()) return verified.error();
  return decode_bundle(aligned.bytes());
}

// Produces a waiver text of exactly len bytes. resize either pads the 46-byte sentence with 'x'
// or, for a smaller len, cuts it, so callers can aim at both sides of a length limit.
std::string permutation_waiver(size_t len) {
  std::string w = "see src/air/rows.cc:12 forces one row per key ";
  w.resize(len, 'x');
  return w;
}

// Kind 1 makes the endpoint a Lookup, which decodes without a clock even when it has no sources.
// With kind 0 the permutation rules would ask for a clock or a waiver.
PermutationCheckDesc lookup(std::vector<BusSourceDesc> sources) {
  return {.bus_id = std::string("b"),
          .spec = PermutationCheckSpecDesc{.kind = 1, .sources = std::move(sources)}};
}

// Sets only the reference and leaves the challenge label at its default, which decodes as an empty
// label.
BusSourceDesc source(SourceRefDesc ref) { return {.source = ref}; }

TEST(BundleDecode, MinimalBundle) {
  auto r = decode(BundleDesc{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const DecodedBundle& d = r.value();
  EXPECT_EQ(d.program.name, "test");
  EXPECT_EQ(d.program.num_columns, 0u);
  EXPECT_TRUE(d.program.column_layout.empty());
  EXPECT_FALSE(d.program.virtual_expander.has_value());
  EXPECT_TRUE(d.program.constraint_ast.nodes.empty());
  EXPECT_TRUE(d.program.chiplet_defs.empty());
  EXPECT_TRUE(d.instance.public_inputs.empty());
  // One row is 2^0, the smallest height allowed, which is why the main trace below reports zero
  // variables.
  EXPECT_EQ(d.instance.num_rows, 1u);
  EXPECT_EQ(d.traces.main.num_columns(), 0u);
  EXPECT_EQ(d.traces.main.num_vars(), 0u);
  EXPECT_TRUE(d.traces.main.wipe());
  EXPECT_TRUE(d.traces.chiplets.empty());
  EXPECT_EQ(d.config.num_queries, 0u);
  EXPECT_FALSE(d.config.zero_knowledge);
}

// Covers the accepting side of the height limit: half of it and the limit itself, both powers of
// two. The refusing side, 2^25 rows, is in CASES.
TEST(BundleDecode, TablesUpToTheHeightLimitDecode) {
  for (uint64_t rows : {MAX_TABLE_ROWS / 2, MAX_TABLE_ROWS}) {
    BundleDesc d = rich_bundle(8);
    // Only the declared height changes. The main trace keeps the 8 rows it was built with, and
    // decoding still succeeds, so the two heights are not compared at this stage.
    d.num_rows = rows;
    // A table without columns carries no data, so a trace at the full height limit costs no memory
    // here.
    d.chiplet_traces->push_back({.columns = std::vector<TraceColumnDesc>{}, .num_rows = rows});
    auto r = decode(d);
    ASSERT_TRUE(r.ok()) << rows << ": " << r.error().message();
    EXPECT_EQ(r.value().instance.num_rows, rows);
    EXPECT_EQ(r.value().traces.chiplets.back().num_rows(), rows);
  }
}

// Follows one filled-in bundle through every top-level part of the result: program, instance,
// traces and config.
TEST(BundleDecode, RichBundleRecords) {
  BundleDesc desc = rich_bundle(8);
  desc.config->zero_knowledge = 2;  // any non-zero byte is true
  auto r = decode(desc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const DecodedBundle& d = r.value();
  const Program& p = d.program;
  EXPECT_EQ(p.name, "rich");
  EXPECT_EQ(p.num_columns, 2u);
  EXPECT_EQ(p.num_public_inputs, 1u);
  EXPECT_EQ(p.column_layout, (std::vector<ColumnType>{ColumnType::B32, ColumnType::Bit}));
  EXPECT_EQ(p.virtual_column_layout, p.column_layout);  // absent: a copy
  ASSERT_TRUE(p.virtual_expander.has_value());
  EXPECT_EQ(p.virtual_expander->virtual_count, 2u);

  const ConstraintAst& ast = p.constraint_ast;
  // Nodes are stored with children before parents: the Scale at index 5 reads node 4, the Sum at 6
  // reads 3 and 5, and the only root is 6, the last of the seven.
  ASSERT_EQ(ast.nodes.size(), 7u);
  EXPECT_EQ(ast.nodes[1].kind(), AstNode::Kind::Const);
  EXPECT_EQ(ast.nodes[1].as<AstNode::Const>()->value, B128::one());
  EXPECT_TRUE(ast.nodes[4].as<AstNode::Column>()->next_row);
  EXPECT_EQ(ast.nodes[5].kind(), AstNode::Kind::Scale);  // wire tag 5
  EXPECT_EQ(ast.nodes[5].as<AstNode::Scale>()->child, 4u);
  EXPECT_EQ(ast.nodes[6].kind(), AstNode::Kind::Sum);  // wire tag 4
  EXPECT_EQ(ast.nodes[6].as<AstNode::Sum>()->children, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(ast.roots, (std::vector<uint32_t>{6}));
  ASSERT_EQ(ast.labels.size(), 1u);
  EXPECT_EQ(ast.labels[0], "bit");

  ASSERT_EQ(p.boundary_constraints.size(), 1u);
  EXPECT_FALSE(p.boundary_constraints[0].target.is_constant());
  ASSERT_EQ(p.fixed_columns.size(), 1u);
  EXPECT_EQ(p.fixed_columns[0].col_idx, 1u);
  EXPECT_EQ(p.fixed_columns[0].shape.kind(), FixedShapeKind::LastRow);
  ASSERT_EQ(p.permutation_checks.size(), 1u);
  EXPECT_EQ(p.permutation_checks[0].bus_id, "range");
  EXPECT_EQ(p.permutation_checks[0].spec.kind, BusKind::Lookup);
  EXPECT_EQ(p.permutation_checks[0].spec.sources[0].challenge_label, "value");
  ASSERT_EQ(p.chiplet_defs.size(), 1u);
  EXPECT_EQ(p.chiplet_defs[0].name, "range_table");
  // One interner serves the whole bundle: the chiplet's label is the main table's copy.
  EXPECT_EQ(p.chiplet_defs[0].permutation_checks[0].spec.sources[0].challenge_label.data(),
            p.permutation_checks[0].spec.sources[0].challenge_label.data());

  EXPECT_EQ(d.instance.num_rows, 8u);
  EXPECT_EQ(d.instance.public_inputs, (std::vector<B128>{B128::zero()}));
  ASSERT_EQ(d.traces.main.num_columns(), 2u);
  // The height is kept as its base-two logarithm: 8 rows are 2^3, hence 3.
  EXPECT_EQ(d.traces.main.num_vars(), 3u);
  // The expected bytes come from the same builder helper that describes the column, so this checks
  // that decoding copies the data unchanged. Eight B32 rows take 32 bytes.
  const Bytes want = counting_column(3, 8).data.value();
  const auto got = d.traces.main.column(0).bytes();
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  // Column 0 is B32, so its storage has to begin on a four-byte boundary to be read as 32-bit
  // words.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(got.data()) % 4, 0u);
  ASSERT_EQ(d.traces.chiplets.size(), 1u);
  // The chiplet trace has its own height, 4 rows, independent of the 8 rows of the instance.
  EXPECT_EQ(d.traces.chiplets[0].num_rows(), 4u);
  EXPECT_TRUE(d.traces.chiplets[0].wipe());
  EXPECT_EQ(d.config.num_queries, 32u);
  EXPECT_EQ(d.config.ldt_support_size, 64u);
  EXPECT_EQ(d.config.outer_queries, 16u);
  EXPECT_TRUE(d.config.zero_knowledge);
}

// Pins what absent and unusual but legal fields decode to. The bundle is the minimal one, which
// declares no columns, yet nodes and sources naming columns 3 and 4 still decode, so column
// indices are not checked against the column count here.
TEST(BundleDecode, DefaultsAndWireValues) {
  BundleDesc d;
  d.constraint_ast->nodes = std::vector<AstNodeDesc>{
      {},                                                   // no tag: Column 0, current row
      {.tag = 4, .sum_children = std::vector<uint32_t>{}},  // Sum without children
      {.tag = 0, .col_index = 3, .next_row = 2}};           // a bool byte 2 reads true
  // An empty AST label stands for no label and decodes to nullopt. An empty challenge label is
  // treated differently and stays an empty string, as the checks below show.
  d.constraint_ast->labels = std::vector<std::string>{"", "x", ""};
  // Endpoint 0 holds five sources, read back below as s[0] to s[4]. The two of kind 6 differ only
  // in side: absent gives Requester and 1 gives Responder, while 2 is refused in CASES.
  d.permutation_checks = std::vector<PermutationCheckDesc>{lookup({
      source({.kind = 3, .byte_index = 2}),
      source({.kind = 4, .constant_value = B128(7, 8)}),
      source({.kind = 6}),
      source({.kind = 6, .side = 1}),
      source({.kind = 1, .column_indices = std::vector<uint32_t>{}}),
  })};
  // Endpoint 1. The flag alone decides whether a selector exists, so the value 5 set below is
  // ignored while has_selector is absent.
  d.permutation_checks->push_back(lookup({}));  // a Lookup without sources
  (*d.permutation_checks)[1].bus_id = "";
  (*d.permutation_checks)[1].spec->selector = 5;  // without has_selector: no selector
  // Endpoint 2, the reverse of the one before: the flag is set and the number is absent, which
  // gives a selector of 0 rather than none.
  d.permutation_checks->push_back(lookup({}));
  (*d.permutation_checks)[2].spec->has_selector = 1;  // without selector: column 0
  // Endpoint 3 has no kind, which reads as Permutation, and no clock source, so it decodes only
  // because a waiver is attached. Its 1,024 bytes are the longest accepted; CASES refuses 1,025.
  d.permutation_checks->push_back(
      {.spec = PermutationCheckSpecDesc{
           .sources = std::vector<BusSourceDesc>{source({.kind = 0, .column_index = 4})},
           .clock_waiver_reason = permutation_waiver(1024)}});
  // Four shapes in list order: LastRow by default, Sparse, Custom and Segments. The sparse rows
  // are given as 5 then 1 so that a decoder that sorted them would fail the pair checks below.
  d.fixed_columns =
      std::vector<FixedColumnDesc>{{.col_idx = 2},  // kind absent: LastRow
                                   {.kind = 4,
                                    .sparse_rows = std::vector<uint64_t>{5, 1},
                                    .sparse_values = Felts{B128(1, 0), B128(2, 0)}},
                                   {.kind = 2, .custom_bits = Bytes{1, 0, 1}},
                                   {.kind = 7, .segments = std::vector<SegmentDesc>{}}};
  // An empty layout that is present and a missing virtual layout give an empty virtual layout,
  // which agrees with the default num_columns, so the chiplet rule on that count holds.
  d.chiplet_defs = std::vector<ChipletDefDesc>{{.column_layout = Bytes{}}};  // no virtual layout
  // One row of a one-byte column. The value 2 is accepted for type 1, whereas a Bit column refuses
  // it.
  d.main_trace->columns = std::vector<TraceColumnDesc>{{.col_type = 1, .data = Bytes{2}}};
  auto r = decode(d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Program& p = r.value().program;

  const auto& nodes = p.constraint_ast.nodes;
  EXPECT_EQ(nodes[0].as<AstNode::Column>()->col_index, 0u);
  EXPECT_FALSE(nodes[0].as<AstNode::Column>()->next_row);
  EXPECT_TRUE(nodes[1].as<AstNode::Sum>()->children.empty());
  EXPECT_TRUE(nodes[2].as<AstNode::Column>()->next_row);
  EXPECT_EQ(p.constraint_ast.labels,
            (std::vector<std::optional<std::string_view>>{std::nullopt, "x", std::nullopt}));

  const auto& s = p.permutation_checks[0].spec.sources;
  EXPECT_EQ(s[0].source.as<SourceKind::RowIndexByte>()->byte_index, 2u);
  EXPECT_EQ(s[1].source.as<SourceKind::Constant>()->value, B128(7, 8));
  EXPECT_EQ(s[2].source.as<SourceKind::EmitRank>()->side, EmitSide::Requester);
  EXPECT_EQ(s[3].source.as<SourceKind::EmitRank>()->side, EmitSide::Responder);
  EXPECT_TRUE(s[4].source.as<SourceKind::Columns>()->cols.empty());
  EXPECT_EQ(s[0].challenge_label, "");
  EXPECT_EQ(p.permutation_checks[1].bus_id, "");
  EXPECT_TRUE(p.permutation_checks[1].spec.sources.empty());
  EXPECT_FALSE(p.permutation_checks[1].spec.selector.has_value());
  // Compares against an engaged optional holding 0, so a missing selector would fail even though
  // the number is zero.
  EXPECT_EQ(p.permutation_checks[2].spec.selector, std::optional<uint64_t>(0));
  ASSERT_TRUE(p.permutation_checks[3].spec.clock_waiver.has_value());
  EXPECT_EQ(p.permutation_checks[3].spec.clock_waiver->size(), 1024u);
  EXPECT_EQ(p.permutation_checks[3].spec.kind, BusKind::Permutation);

  EXPECT_EQ(p.fixed_columns[0].shape.kind(), FixedShapeKind::LastRow);
  const auto* sparse = p.fixed_columns[1].shape.as<FixedShape::Sparse>();
  // as() gives a null pointer when the shape is of another kind, so this must stop the test before
  // the pairs are read.
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->pairs[0], (std::pair<uint64_t, B128>{5, B128(1, 0)}));  // bundle order
  EXPECT_EQ(sparse->pairs[1], (std::pair<uint64_t, B128>{1, B128(2, 0)}));
  EXPECT_EQ(p.fixed_columns[2].shape.as<FixedShape::Custom>()->bits,
            (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(p.fixed_columns[3].shape.as<FixedShape::Segments>()->segments.empty());
  EXPECT_TRUE(p.chiplet_defs[0].virtual_column_layout.empty());
}

// One refused bundle. The edit is applied to a fresh rich_bundle(8); component is then compared
// with the error's text and message with its text2.
struct Case {
  const char* what;
  std::function<void(BundleDesc&)> edit;
  const char* component;
  const char* message;
  bool prefix = false;  // the rule's message is long; its start identifies it
};

// Shorthands for the edits.
ConstraintAstDesc& ast(BundleDesc& d) { return *d.constraint_ast; }
// These helpers dereference optionals and index element 0 without a check, so they suit bundles
// where those fields are filled. An edit that also resets such a field has to use the helper
// first.
TraceDesc& main_trace(BundleDesc& d) { return *d.main_trace; }
PermutationCheckSpecDesc& spec(BundleDesc& d) { return *(*d.permutation_checks)[0].spec; }
BusSourceDesc& source0(BundleDesc& d) { return (*spec(d).sources)[0]; }
FixedColumnDesc& fixed0(BundleDesc& d) { return (*d.fixed_columns)[0]; }
ChipletDefDesc& chiplet0(BundleDesc& d) { return (*d.chiplet_defs)[0]; }
// The main table's bus becomes a permutation clocked by the row index's low byte, on a table
// of `rows` rows.
void low_byte_clock(BundleDesc& d, uint64_t rows) {
  spec(d).kind = 0;
  // Added behind the existing source, so the bus keeps its value and gains a clock. The low byte
  // has 256 values: row 256 shows the same clock as row 0, so 256 rows are told apart and 512 are
  // not.
  spec(d).sources->push_back(source({.kind = 2, .byte_index = 1}));
  d.num_rows = rows;
}

// Entries with two faults fix the order of the checks. Read together they give: chiplets, then
// num_rows, then the main table's row-index clocks, then the main trace, the chiplet traces, the
// config and last the fixed columns. When a check moves, these entries show which error a caller
// would now see first.
const Case CASES[] = {
    {"name and AST absent: the name comes first",
     [](BundleDesc& d) { d.name.reset(), d.constraint_ast.reset(); }, "wire",
     "bundle missing program name"},
    {"AST absent", [](BundleDesc& d) { d.constraint_ast.reset(); }, "wire",
     "missing constraint_ast"},
    {"layout byte 6",
     [](BundleDesc& d) {
       // Type 5 is B128, so 6 is the first byte past it. Verification lets such bytes through,
       // which leaves the refusal to the decoder.
       d.column_layout = Bytes{3, 6};
     },
     "wire", "unknown ColumnType"},
    {"virtual layout byte 9", [](BundleDesc& d) { d.virtual_column_layout = Bytes{9}; }, "wire",
     "unknown ColumnType"},
    {"AST nodes absent", [](BundleDesc& d) { ast(d).nodes.reset(); }, "wire", "missing AST nodes"},
    {"AST roots absent", [](BundleDesc& d) { ast(d).roots.reset(); }, "wire", "missing AST roots"},
    {"unknown tag before missing roots",
     [](BundleDesc& d) {
       // Both faults sit in the AST: nodes are decoded before the roots are looked for, so the bad
       // tag at index 7 is reported.
       ast(d).roots.reset();
       ast(d).nodes->push_back({.tag = 6});
     },
     "wire", "unknown AST node tag"},
    {"Const without value", [](BundleDesc& d) { ast(d).nodes->push_back({.tag = 1}); }, "wire",
     "Const node missing value"},
    {"Sum without children", [](BundleDesc& d) { ast(d).nodes->push_back({.tag = 4}); }, "wire",
     "Sum node missing children"},
    {"Scale without scalar", [](BundleDesc& d) { ast(d).nodes->push_back({.tag = 5}); }, "wire",
     "Scale node missing scalar"},
    {"Add at index 0 reads itself",
     [](BundleDesc& d) {
       // With left and right absent both children read as 0, which is the node's own index. The
       // roots are emptied because the old root 6 would lie outside an arena of one node and add a
       // second fault.
       ast(d).nodes = std::vector<AstNodeDesc>{{.tag = 2}};
       ast(d).roots = std::vector<uint32_t>{};
     },
     "constraint_ast", "child does not precede its node"},
    {"Sum child equal to its index",
     [](BundleDesc& d) {
       // The rich AST has nodes 0 to 6, so this one lands at index 7. Child 0 is fine; child 7 is
       // the node itself, and a child index must be strictly smaller.
       ast(d).nodes->push_back({.tag = 4, .sum_children = std::vector<uint32_t>{0, 7}});
     },
     "constraint_ast", "child does not precede its node"},
    {"root equal to the node count", [](BundleDesc& d) { ast(d).roots->push_back(7); },
     "constraint_ast", "root outside the arena"},
    {"a 257-byte AST label", [](BundleDesc& d) { ast(d).labels->push_back(std::string(257, 'l')); },
     "wire", "label exceeds 256 bytes"},
    {"labels above 64 KB across tables",
     [](BundleDesc& d) {
       // The number at the end keeps the labels distinct, since repeated text would not add to the
       // total. These 200 labels take 200 * 250 + 490 = 50,490 bytes, below the limit on their
       // own, and the longest has 253 bytes, within the limit per label.
       ast(d).labels = std::vector<std::string>{};
       for (int i = 0; i < 200; ++i)
         ast(d).labels->push_back(std::string(250, 'a' + i % 26) + std::to_string(i));
       // The chiplet adds 25,190 bytes, of which the labels ending in 25, 51 and 77 repeat texts
       // of the main table. That leaves 24,434 new bytes and 74,924 in all, so the limit is passed
       // only because both tables share one interner.
       chiplet0(d).constraint_ast->labels = std::vector<std::string>{};
       for (int i = 0; i < 100; ++i)
         chiplet0(d).constraint_ast->labels->push_back(std::string(250, 'z') + std::to_string(i));
     },
     "wire", "distinct label bytes exceed 64 KB"},
    {"boundary kind 2", [](BundleDesc& d) { (*d.boundary_constraints)[0].kind = 2; }, "wire",
     "unknown BoundaryTargetKind"},
    {"Constant boundary without value",
     [](BundleDesc& d) { (*d.boundary_constraints)[0].kind = 1; }, "wire",
     "Constant boundary missing constant_value"},
    {"endpoint without bus_id", [](BundleDesc& d) { (*d.permutation_checks)[0].bus_id.reset(); },
     "wire", "missing bus_id"},
    {"endpoint without spec", [](BundleDesc& d) { (*d.permutation_checks)[0].spec.reset(); },
     "wire", "missing PermutationCheckSpec"},
    {"spec without sources", [](BundleDesc& d) { spec(d).sources.reset(); }, "wire",
     "missing sources"},
    {"source error before spec error",
     [](BundleDesc& d) {
       // Kind 9 is unknown as well, but the sources are decoded before the kind is judged, so the
       // missing source is reported.
       spec(d).kind = 9;
       source0(d).source.reset();
     },
     "wire", "missing source"},
    {"Columns without indices", [](BundleDesc& d) { source0(d).source = SourceRefDesc{.kind = 1}; },
     "wire", "Columns source missing indices"},
    {"Constant without value", [](BundleDesc& d) { source0(d).source = SourceRefDesc{.kind = 4}; },
     "wire", "Constant source missing value"},
    {"EmitRank side 2",
     [](BundleDesc& d) { source0(d).source = SourceRefDesc{.kind = 6, .side = 2}; }, "wire",
     "unknown EmitSide"},
    {"source kind 7", [](BundleDesc& d) { source0(d).source = SourceRefDesc{.kind = 7}; }, "wire",
     "unknown SourceKind"},
    {"a 257-byte challenge label",
     [](BundleDesc& d) { source0(d).challenge_label = std::string(257, 'c'); }, "wire",
     "label exceeds 256 bytes"},
    {"spec kind 2", [](BundleDesc& d) { spec(d).kind = 2; }, "wire", "unknown BusKind variant"},
    {"receive selector without send selector", [](BundleDesc& d) { spec(d).has_recv_selector = 1; },
     "wire", "paired spec missing send selector"},
    {"waiver of 1,025 bytes",
     [](BundleDesc& d) {
       // One byte over the longest waiver accepted. The component is wire, so the length is
       // refused while reading, before the bus rules see the waiver.
       spec(d).kind = 0;
       spec(d).clock_waiver_reason = permutation_waiver(1025);
     },
     "wire", "clock_waiver_reason exceeds 1 KiB"},
    {"empty waiver is attached, then refused",
     [](BundleDesc& d) {
       // A waiver that is present but empty is not the same as none: it gets its own message,
       // while the next entry, without one, is told that it lacks a clock.
       spec(d).kind = 0;
       spec(d).clock_waiver_reason = "";
     },
     "logup_bus", "permutation bus has an empty clock_waiver", true},
    {"permutation bus without a clock", [](BundleDesc& d) { spec(d).kind = 0; }, "logup_bus",
     "permutation bus lacks per-row clock stitching", true},
    {"expander without entries", [](BundleDesc& d) { d.virtual_expander->entries.reset(); }, "wire",
     "missing expander entries"},
    {"ExpandBits of B128 fails at build",
     [](BundleDesc& d) {
       // Storage 5 is B128, a known type, so reading the entry succeeds. The refusal comes from
       // the expander's own rules, hence the virtual_expand component.
       d.virtual_expander->entries->push_back({.kind = 0, .count = 1, .storage = 5});
     },
     "virtual_expand", "ExpandBits requires B8/B16/B32/B64"},
    {"a later unknown kind wins over a builder error",
     [](BundleDesc& d) {
       // The entries are all read before the expander is built, so the unknown kind in the second
       // entry is met before the unsupported storage in the first.
       d.virtual_expander->entries->push_back({.kind = 0, .count = 1, .storage = 5});
       d.virtual_expander->entries->push_back({.kind = 9});
     },
     "wire", "unknown ExpansionKind"},
    {"storage 7 in a ControlBits entry",
     [](BundleDesc& d) { d.virtual_expander->entries->push_back({.kind = 2, .storage = 7}); },
     "wire", "unknown ColumnType"},
    {"chiplet without name", [](BundleDesc& d) { chiplet0(d).name.reset(); }, "wire",
     "missing chiplet name"},
    {"chiplet without AST", [](BundleDesc& d) { chiplet0(d).constraint_ast.reset(); }, "wire",
     "missing chiplet constraint_ast"},
    {"chiplet rule", [](BundleDesc& d) { chiplet0(d).num_columns = 2; }, "chiplet",
     "num_columns does not match the virtual column layout"},
    {"nested chiplet decoded and validated before its parent goes on",
     [](BundleDesc& d) {
       // The nested chiplet claims one column but has no layout. The parent's kernel names index 3
       // in a list of one, and the expected message shows that the nested chiplet is judged before
       // that kernel.
       chiplet0(d).inline_chiplets = std::vector<ChipletDefDesc>{{.num_columns = 1}};
       chiplet0(d).inline_chiplet_kernels =
           std::vector<InlineChipletKernelDesc>{{.chiplet_idx = 3}};
     },
     "chiplet", "num_columns does not match the virtual column layout"},
    {"inline chiplet rule",
     [](BundleDesc& d) { d.inline_chiplets = std::vector<ChipletDefDesc>{{.num_columns = 4}}; },
     "chiplet", "num_columns does not match the virtual column layout"},
    {"chiplet errors come before num_rows",
     [](BundleDesc& d) {
       // A height of 0 is refused on its own in the next entry; here the chiplet's missing name
       // has to be found first.
       chiplet0(d).name.reset();
       d.num_rows = 0;
     },
     "wire", "missing chiplet name"},
    {"num_rows 0", [](BundleDesc& d) { d.num_rows = 0; }, "wire",
     "num_rows must be a non-zero power of two"},
    {"num_rows 6", [](BundleDesc& d) { d.num_rows = 6; }, "wire",
     "num_rows must be a non-zero power of two"},
    {"num_rows absent", [](BundleDesc& d) { d.num_rows.reset(); }, "wire",
     "num_rows must be a non-zero power of two"},
    {"a main row-index clock that repeats within num_rows",
     [](BundleDesc& d) { low_byte_clock(d, 512); }, "logup_bus",
     "permutation bus row-index clock repeats within the table height", true},
    {"num_rows before the main row-index clocks", [](BundleDesc& d) { low_byte_clock(d, 768); },
     "wire", "num_rows must be a non-zero power of two"},
    {"the height limit before the main row-index clocks",
     [](BundleDesc& d) { low_byte_clock(d, uint64_t{1} << 25); }, "wire", "num_rows exceeds 2^24"},
    {"the main row-index clocks before the main trace",
     [](BundleDesc& d) {
       // At 512 rows the low byte repeats, and the main trace is missing too. The clock rule needs
       // only the declared height, so it runs before the trace is opened.
       low_byte_clock(d, 512);
       d.main_trace.reset();
     },
     "logup_bus", "permutation bus row-index clock repeats within the table height", true},
    {"num_rows 2^25", [](BundleDesc& d) { d.num_rows = uint64_t{1} << 25; }, "wire",
     "num_rows exceeds 2^24"},
    {"num_rows 2^63", [](BundleDesc& d) { d.num_rows = uint64_t{1} << 63; }, "wire",
     "num_rows exceeds 2^24"},
    {"chiplet errors come before the height",
     [](BundleDesc& d) {
       // The height is a power of two far above the limit, so the only question is whether
       // chiplets are decoded before the limit is applied.
       chiplet0(d).name.reset();
       d.num_rows = uint64_t{1} << 40;
     },
     "wire", "missing chiplet name"},
    {"the height comes before the main trace",
     [](BundleDesc& d) {
       d.num_rows = uint64_t{1} << 25;
       d.main_trace.reset();
     },
     "wire", "num_rows exceeds 2^24"},
    {"main trace absent", [](BundleDesc& d) { d.main_trace.reset(); }, "wire",
     "missing main_trace"},
    {"trace columns absent", [](BundleDesc& d) { main_trace(d).columns.reset(); }, "wire",
     "missing trace columns"},
    {"trace num_rows 6", [](BundleDesc& d) { main_trace(d).num_rows = 6; }, "wire",
     "trace num_rows must be a non-zero power of two"},
    {"trace num_rows absent", [](BundleDesc& d) { main_trace(d).num_rows.reset(); }, "wire",
     "trace num_rows must be a non-zero power of two"},
    {"trace col_type 6", [](BundleDesc& d) { (*main_trace(d).columns)[1].col_type = 6; }, "wire",
     "unknown ColumnType"},
    {"trace column without data", [](BundleDesc& d) { (*main_trace(d).columns)[1].data.reset(); },
     "wire", "missing column data"},
    {"B16 column of 15 bytes at 8 rows",
     [](BundleDesc& d) { main_trace(d).columns->push_back({.col_type = 2, .data = Bytes(15)}); },
     "wire", "column byte length mismatch"},
    {"B16 column of 17 bytes at 8 rows",
     [](BundleDesc& d) { main_trace(d).columns->push_back({.col_type = 2, .data = Bytes(17)}); },
     "wire", "column byte length mismatch"},
    {"2^60 rows of B128: the height is refused before the byte count",
     [](BundleDesc& d) {
       // 2^60 rows of 16 bytes are 2^64 bytes, which wraps to 0 in 64 bits and would match the
       // empty data. Refusing the height first keeps that product from being computed on such a
       // value.
       main_trace(d).num_rows = uint64_t{1} << 60;
       main_trace(d).columns = std::vector<TraceColumnDesc>{{.col_type = 5, .data = Bytes{}}};
     },
     "wire", "trace num_rows exceeds 2^24"},
    {"trace num_rows 2^25, no columns", [](BundleDesc& d) { main_trace(d).num_rows = 1u << 25; },
     "wire", "trace num_rows exceeds 2^24"},
    {"trace num_rows 2^24 + 1", [](BundleDesc& d) { main_trace(d).num_rows = (1u << 24) + 1; },
     "wire", "trace num_rows must be a non-zero power of two"},
    {"Bit column byte 2", [](BundleDesc& d) { (*(*main_trace(d).columns)[1].data)[3] = 2; }, "wire",
     "Bit column contains non-binary value"},
    {"a chiplet trace error", [](BundleDesc& d) { (*d.chiplet_traces)[0].num_rows = 3; }, "wire",
     "trace num_rows must be a non-zero power of two"},
    {"a chiplet trace of 2^25 rows",
     [](BundleDesc& d) {
       (*d.chiplet_traces)[0] = {.columns = std::vector<TraceColumnDesc>{}, .num_rows = 1u << 25};
     },
     "wire", "trace num_rows exceeds 2^24"},
    {"trace errors come before the config",
     [](BundleDesc& d) {
       (*d.chiplet_traces)[0].columns.reset();
       d.config.reset();
     },
     "wire", "missing trace columns"},
    {"config absent", [](BundleDesc& d) { d.config.reset(); }, "wire", "missing config"},
    {"config comes before fixed columns",
     [](BundleDesc& d) {
       // Fixed columns end up in the program, yet they are decoded after the config, so the
       // unknown kind 8 is not reached.
       d.config.reset();
       fixed0(d).kind = 8;
     },
     "wire", "missing config"},
    {"fixed kind 8", [](BundleDesc& d) { fixed0(d).kind = 8; }, "wire", "unknown FixedShapeKind"},
    {"Custom without bits", [](BundleDesc& d) { fixed0(d).kind = 2; }, "wire",
     "missing custom_bits for Custom fixed column"},
    {"Custom bit 2",
     [](BundleDesc& d) {
       // The assignment replaces the whole description, so fields not named here fall back to
       // their defaults. Bit 0 passes and bit 2 fails: unlike the bool fields, where a non-zero
       // byte reads as true, these bits must be exactly 0 or 1.
       fixed0(d) = {.kind = 2, .custom_bits = Bytes{0, 2}};
     },
     "wire", "Custom fixed column bit must be 0 or 1"},
    {"Periodic without values", [](BundleDesc& d) { fixed0(d).kind = 3; }, "wire",
     "fixed column missing field values"},
    {"Sparse without rows",
     [](BundleDesc& d) { fixed0(d) = {.kind = 4, .sparse_values = Felts{}}; }, "wire",
     "missing sparse_rows for Sparse fixed column"},
    {"Sparse rows without values",
     [](BundleDesc& d) { fixed0(d) = {.kind = 4, .sparse_rows = std::vector<uint64_t>{1}}; },
     "wire", "fixed column missing field values"},
    {"Sparse with 3 rows and 2 values",
     [](BundleDesc& d) {
       // Both lists are present, so the missing-field checks pass and the count of 3 against 2 is
       // what fails. Rows and values are paired by position, which needs equal lengths.
       fixed0(d) = {.kind = 4,
                    .sparse_rows = std::vector<uint64_t>{1, 2, 3},
                    .sparse_values = Felts{B128(), B128()}};
     },
     "wire", "Sparse fixed column rows/values length mismatch"},
    {"Dense without values", [](BundleDesc& d) { fixed0(d).kind = 5; }, "wire",
     "fixed column missing field values"},
    {"Cadence without values", [](BundleDesc& d) { fixed0(d).kind = 6; }, "wire",
     "fixed column missing field values"},
    {"Segments without segments", [](BundleDesc& d) { fixed0(d).kind = 7; }, "wire",
     "missing segments for Segments fixed column"},
    {"a Segment without values",
     [](BundleDesc& d) {
       // The segment list exists and holds one segment, so the fault lies inside the segment. It
       // shares its message with the other shapes that lack field values.
       fixed0(d) = {.kind = 7, .segments = std::vector<SegmentDesc>{{.values = std::nullopt}}};
     },
     "wire", "fixed column missing field values"},
};

// An AST wide enough to be decoded in several runs gives the same nodes and the same first
// error off the pools and on pools of one and four threads: the first failing node's error
// whichever run meets it first, and an out-of-order child only after the roots.
TEST(BundleDecode, AWideAstDecodesAlikeOnEveryPool) {
  constexpr uint32_t NODES = 10000;
  // Replaces the AST with a repeating pattern of two columns and an Add over them: node 2 adds
  // nodes 0 and 1, node 5 adds 3 and 4. Node 9999 is a column again and serves as the only root.
  const auto wide = [](BundleDesc& d) {
    std::vector<AstNodeDesc> nodes;
    for (uint32_t i = 0; i < NODES; ++i)
      nodes.push_back(i % 3 == 2 ? AstNodeDesc{.tag = 2, .left = i - 2, .right = i - 1}
                                 : AstNodeDesc{.tag = 0, .col_index = i % 2});
    ast(d).nodes = std::move(nodes);
    ast(d).roots = std::vector<uint32_t>{NODES - 1};
  };
  struct WideCase {
    const char* what;
    std::function<void(BundleDesc&)> edit;
    const char* component;  // nullptr: decodes
    const char* message;
  };
  // The faults are written with the higher index first, so neither edit order nor thread timing
  // may decide the outcome: of nodes 9000 and 5000, the one at 5000 is reported, and of 4200 and
  // 4100, the one at 4100. Node 9001 reads 9500 and node 9999 reads itself, which both break the
  // child order.
  const WideCase cases[] = {
      {"clean", [](BundleDesc&) {}, nullptr, nullptr},
      {"a later run's bad node and an earlier run's",
       [](BundleDesc& d) {
         (*ast(d).nodes)[9000] = {.tag = 6};
         (*ast(d).nodes)[5000] = {.tag = 1};
       },
       "wire", "Const node missing value"},
      {"two bad nodes of one run",
       [](BundleDesc& d) {
         (*ast(d).nodes)[4200] = {.tag = 5};
         (*ast(d).nodes)[4100] = {.tag = 4};
       },
       "wire", "Sum node missing children"},
      {"a child out of order and no roots",
       [](BundleDesc& d) {
         (*ast(d).nodes)[9001] = {.tag = 3, .left = 9500, .right = 0};
         ast(d).roots.reset();
       },
       "wire", "missing AST roots"},
      {"a child out of order in the last run",
       [](BundleDesc& d) { (*ast(d).nodes)[9999] = {.tag = 3, .left = 0, .right = 9999}; },
       "constraint_ast", "child does not precede its node"},
  };
  for (const WideCase& c : cases) {
    BundleDesc d = rich_bundle(8);
    // Must run before the edit, because the edits index nodes up to 9999 and the rich AST has only
    // seven.
    wide(d);
    c.edit(d);
    // Zero stands for a direct call outside with_pool_threads. The same description is decoded at
    // each setting, so a difference can come only from how the work is split.
    for (const size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
      // Left empty at first because the result may be produced inside the callback below, which
      // fills it through a reference. It is read once with_pool_threads has returned.
      std::optional<Result<DecodedBundle>> r;
      if (threads == 0) {
        r.emplace(decode(d));
      } else {
        with_pool_threads(threads, [&] { r.emplace(decode(d)); });
      }
      if (c.component == nullptr) {
        ASSERT_TRUE(r->ok()) << r->error().message();
        const std::vector<AstNode>& nodes = r->value().program.constraint_ast.nodes;
        ASSERT_EQ(nodes.size(), NODES);
        // Walks the whole arena, so a run that wrote its nodes at the wrong offset, or skipped
        // some, would show up at the index concerned.
        for (uint32_t i = 0; i < NODES; ++i) {
          if (i % 3 == 2) {
            ASSERT_EQ(nodes[i].as<AstNode::Add>()->left, i - 2) << i;
          } else {
            ASSERT_EQ(nodes[i].as<AstNode::Column>()->col_index, i % 2) << i;
          }
        }
        continue;
      }
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().text, c.component);
      EXPECT_EQ(r->error().text2, c.message);
    }
  }
}

TEST(BundleDecode, ErrorsAndTheirPrecedence) {
  // The unedited bundle has to decode; otherwise an entry could be refused for a fault it did not
  // introduce.
  ASSERT_TRUE(decode(rich_bundle(8)).ok());
  {
    // The same edit with an accepted height. It shows that the 512-row entry fails because the
    // clock repeats and not because of the added source.
    BundleDesc d = rich_bundle(8);
    low_byte_clock(d, 256);  // one byte tells 256 rows apart
    ASSERT_TRUE(decode(d).ok());
  }
  for (const Case& c : CASES) {
    // Built anew for each entry, so edits do not pile up and the order of the table does not
    // matter.
    BundleDesc d = rich_bundle(8);
    c.edit(d);
    auto r = decode(d);
    ASSERT_FALSE(r.ok()) << c.what;
    const ProverError& e = r.error();
    EXPECT_EQ(e.kind, ProverError::Kind::Protocol) << c.what;
    EXPECT_EQ(e.text, c.component) << c.what;
    if (c.prefix) {
      // rfind with position 0 can match only at the start: it gives 0 when the text begins with
      // the message and npos otherwise.
      EXPECT_EQ(e.text2.rfind(c.message, 0), 0u) << c.what << ": " << e.text2;
    } else {
      EXPECT_EQ(e.text2, c.message) << c.what;
    }
  }
}

TEST(BundleDecode, VersionIsTheFirstCheck) {
  BundleDesc d;
  // Version 7 is the accepted one. Verification does not look at the version, so the bundle
  // reaches decode_bundle, which has to refuse it before it notices the missing name.
  d.version = 8;
  d.name.reset();
  auto r = decode(d);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_protocol("wire", "wire format version mismatch"));
}

TEST(BundleDecode, LabelTextsOutliveTheDecode) {
  // The label is a view without ownership and the store is the shared owner of the text. Both are
  // declared outside the block so that they outlast the decoded bundle.
  std::string_view label;
  std::shared_ptr<LabelStore> store;
  {
    auto r = decode(rich_bundle(4));
    ASSERT_TRUE(r.ok());
    label = *r.value().program.constraint_ast.labels[0];
    // Takes a share of the store while the result is alive. Without it the label's text could be
    // freed with the result at the end of the block, and the comparison below would read a
    // dangling view.
    store = r.value().labels;
  }
  EXPECT_EQ(label, "bit");  // the store still holds the copy
}

}  // namespace
}  // namespace zintra
