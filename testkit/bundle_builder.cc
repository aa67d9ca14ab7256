/*
 * Serialises a tree of descriptors with optional fields into FlatBuffers bytes, and supplies
 * sample descriptors to start from. build_bundle hands nested descriptors to the put_ functions,
 * which work bottom-up: strings, vectors and child tables are finished first and their offsets
 * then added to the parent, because FlatBuffers cannot build them while a table is open. An absent
 * optional stays absent in the output, and values are not checked against one another, so
 * inconsistent bundles can be written too. rich_bundle describes a small bundle, and
 * satisfied_rich_bundle replaces some of its trace data.
 */
#include "testkit/bundle_builder.h"

#include <cstring>

#include "field/felt16.h"
#include "schemas/bundle_generated.h"

namespace zintra::test {
namespace {

namespace fb = fbs::bundle;
using B = flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Felt16 is a FlatBuffers struct, stored inline, so it can be added while a table is open. The
// span has a fixed length of 16, which felt_bytes must supply.
fb::Felt16 felt(B128 v) {
  Bytes b = felt_bytes(v);
  return fb::Felt16(flatbuffers::span<const uint8_t, 16>(b.data(), 16));
}

template <class T>
Offset<flatbuffers::Vector<T>> scalars(B& b, const Opt<std::vector<T>>& v) {
  // A null offset makes the later add_ call write nothing, so a missing vector and an empty one
  // stay distinguishable in the output.
  if (!v) return 0;
  // FlatBuffers leaves an empty vector unaligned; the verifier wants every [ulong] at 8 bytes.
  if (v->empty()) b.Align(sizeof(T));
  return b.CreateVector(*v);
}

Offset<flatbuffers::Vector<const fb::Felt16*>> felts(B& b, const Opt<Felts>& v) {
  if (!v) return 0;
  // Converted into one contiguous array first, since a struct vector holds the values themselves
  // and not offsets to them.
  std::vector<fb::Felt16> f;
  for (B128 x : *v) f.push_back(felt(x));
  return b.CreateVectorOfStructs(f.data(), f.size());
}

Offset<flatbuffers::String> str(B& b, const Opt<std::string>& s) {
  return s ? b.CreateString(*s) : 0;
}

// Runs put on the elements before CreateVector, so their tables are complete when the vector of
// offsets is written. v->front() appears only inside decltype, which is not evaluated, so an empty
// list is not read.
template <class Desc, class Put>
auto tables(B& b, const Opt<std::vector<Desc>>& v, Put put)
    -> Offset<flatbuffers::Vector<decltype(put(b, v->front()))>> {
  if (!v) return 0;
  std::vector<decltype(put(b, v->front()))> offs;
  for (const Desc& d : *v) offs.push_back(put(b, d));
  return b.CreateVector(offs);
}

template <class Desc, class Put>
auto table(B& b, const Opt<Desc>& d, Put put) -> decltype(put(b, *d)) {
  // The 0 converts to the null offset of put's return type, which the parent then leaves out.
  return d ? put(b, *d) : 0;
}

// The field name is pasted onto add_, so a descriptor member must share the name of its schema
// field. It writes straight into the open table, and an unset optional leaves the field out.
#define SET(builder, desc, field) \
  if ((desc).field) (builder).add_##field(*(desc).field)
// Declares a local named after the field outside the if, so it needs a braced scope and can appear
// there once per field. The struct is passed by pointer and copied into the table by the add_
// call.
#define SET_FELT(builder, desc, field)    \
  fb::Felt16 field##_felt;                \
  if ((desc).field) {                     \
    field##_felt = felt(*(desc).field);   \
    (builder).add_##field(&field##_felt); \
  }

Offset<fb::SourceRef> put_source_ref(B& b, const SourceRefDesc& d) {
  // Created before SourceRefBuilder opens its table; moved below that, it would nest a vector
  // inside an open table, which FlatBuffers asserts against. The other put_ functions with nested
  // data keep the same order.
  auto indices = scalars(b, d.column_indices);
  fb::SourceRefBuilder t(b);
  SET(t, d, kind);
  SET(t, d, column_index);
  t.add_column_indices(indices);
  SET(t, d, byte_index);
  SET_FELT(t, d, constant_value);
  SET(t, d, side);
  return t.Finish();
}

Offset<fb::BusSource> put_bus_source(B& b, const BusSourceDesc& d) {
  auto source = table(b, d.source, put_source_ref);
  auto label = str(b, d.challenge_label);
  fb::BusSourceBuilder t(b);
  t.add_source(source);
  t.add_challenge_label(label);
  return t.Finish();
}

// selector and has_selector are set independently, as are the recv_ pair, so a description may
// carry an index without its flag, or the reverse.
Offset<fb::PermutationCheckSpec> put_spec(B& b, const PermutationCheckSpecDesc& d) {
  auto sources = tables(b, d.sources, put_bus_source);
  auto waiver = str(b, d.clock_waiver_reason);
  fb::PermutationCheckSpecBuilder t(b);
  SET(t, d, kind);
  t.add_sources(sources);
  SET(t, d, selector);
  SET(t, d, has_selector);
  t.add_clock_waiver_reason(waiver);
  SET(t, d, recv_selector);
  SET(t, d, has_recv_selector);
  return t.Finish();
}

Offset<fb::PermutationCheck> put_check(B& b, const PermutationCheckDesc& d) {
  auto id = str(b, d.bus_id);
  auto spec = table(b, d.spec, put_spec);
  fb::PermutationCheckBuilder t(b);
  t.add_bus_id(id);
  t.add_spec(spec);
  return t.Finish();
}

Offset<fb::Segment> put_segment(B& b, const SegmentDesc& d) {
  auto values = felts(b, d.values);
  fb::SegmentBuilder t(b);
  SET(t, d, stride);
  SET(t, d, count);
  SET(t, d, origin);
  t.add_values(values);
  return t.Finish();
}

// Writes whichever fields are set without consulting kind, so the data supplied and the stated
// kind can disagree.
Offset<fb::FixedColumn> put_fixed(B& b, const FixedColumnDesc& d) {
  auto bits = scalars(b, d.custom_bits);
  auto values = felts(b, d.values);
  auto rows = scalars(b, d.sparse_rows);
  auto sparse_values = felts(b, d.sparse_values);
  auto segments = tables(b, d.segments, put_segment);
  fb::FixedColumnBuilder t(b);
  SET(t, d, col_idx);
  SET(t, d, kind);
  t.add_custom_bits(bits);
  SET(t, d, period);
  t.add_values(values);
  t.add_sparse_rows(rows);
  t.add_sparse_values(sparse_values);
  SET(t, d, stride);
  SET(t, d, count);
  SET(t, d, origin);
  t.add_segments(segments);
  return t.Finish();
}

Offset<fb::InlineChipletKernel> put_kernel(B& b, const InlineChipletKernelDesc& d) {
  fb::InlineChipletKernelBuilder t(b);
  SET(t, d, chiplet_idx);
  SET(t, d, root_offset);
  SET(t, d, column_offset);
  return t.Finish();
}

// Has no nested vectors or strings, so the table can open at once. public_input_idx and
// constant_value are both written if set, whatever kind says.
Offset<fb::BoundaryConstraint> put_boundary(B& b, const BoundaryConstraintDesc& d) {
  fb::BoundaryConstraintBuilder t(b);
  SET(t, d, col_idx);
  SET(t, d, row_idx);
  SET(t, d, kind);
  SET(t, d, public_input_idx);
  SET_FELT(t, d, constant_value);
  return t.Finish();
}

// One table layout serves all tags; the ast_ helpers below show which fields a tag fills. left,
// right and sum_children hold positions in the AST's node vector, not FlatBuffers offsets.
Offset<fb::AstNode> put_node(B& b, const AstNodeDesc& d) {
  auto children = scalars(b, d.sum_children);
  fb::AstNodeBuilder t(b);
  SET(t, d, tag);
  SET(t, d, col_index);
  SET(t, d, next_row);
  SET_FELT(t, d, const_value);
  SET(t, d, left);
  SET(t, d, right);
  t.add_sum_children(children);
  SET_FELT(t, d, scalar);
  return t.Finish();
}

Offset<fb::ConstraintAst> put_ast(B& b, const ConstraintAstDesc& d) {
  auto nodes = tables(b, d.nodes, put_node);
  auto roots = scalars(b, d.roots);
  // Typed explicitly so that it can stay null when labels are absent. CreateVectorOfStrings writes
  // the strings first and then the vector of offsets to them.
  Offset<flatbuffers::Vector<Offset<flatbuffers::String>>> labels = 0;
  if (d.labels) labels = b.CreateVectorOfStrings(*d.labels);
  fb::ConstraintAstBuilder t(b);
  t.add_nodes(nodes);
  t.add_roots(roots);
  t.add_labels(labels);
  return t.Finish();
}

Offset<fb::ExpanderEntry> put_entry(B& b, const ExpanderEntryDesc& d) {
  fb::ExpanderEntryBuilder t(b);
  SET(t, d, kind);
  SET(t, d, count);
  SET(t, d, storage);
  SET(t, d, phy_col_start);
  return t.Finish();
}

Offset<fb::VirtualExpander> put_expander(B& b, const VirtualExpanderDesc& d) {
  auto entries = tables(b, d.entries, put_entry);
  fb::VirtualExpanderBuilder t(b);
  t.add_entries(entries);
  return t.Finish();
}

Offset<fb::ChipletDef> put_chiplet(B& b, const ChipletDefDesc& d) {
  auto name = str(b, d.name);
  auto layout = scalars(b, d.column_layout);
  auto vlayout = scalars(b, d.virtual_column_layout);
  auto expander = table(b, d.virtual_expander, put_expander);
  auto ast = table(b, d.constraint_ast, put_ast);
  auto boundary = tables(b, d.boundary_constraints, put_boundary);
  auto fixed = tables(b, d.fixed_columns, put_fixed);
  auto checks = tables(b, d.permutation_checks, put_check);
  // Recurses for nested chiplets, whose tables are finished before this chiplet's own builder
  // opens. The recursion ends at chiplets that have no inline ones.
  auto inlines = tables(b, d.inline_chiplets, put_chiplet);
  auto kernels = tables(b, d.inline_chiplet_kernels, put_kernel);
  fb::ChipletDefBuilder t(b);
  t.add_name(name);
  SET(t, d, num_columns);
  t.add_column_layout(layout);
  t.add_virtual_column_layout(vlayout);
  t.add_virtual_expander(expander);
  t.add_constraint_ast(ast);
  t.add_boundary_constraints(boundary);
  t.add_fixed_columns(fixed);
  t.add_permutation_checks(checks);
  t.add_inline_chiplets(inlines);
  t.add_inline_chiplet_kernels(kernels);
  return t.Finish();
}

Offset<fb::Config> put_config(B& b, const ConfigDesc& d) {
  fb::ConfigBuilder t(b);
  SET(t, d, num_queries);
  SET(t, d, ldt_support_size);
  SET(t, d, min_security_bits);
  SET(t, d, outer_queries);
  SET(t, d, zero_knowledge);
  return t.Finish();
}

Offset<fb::TraceColumn> put_column(B& b, const TraceColumnDesc& d) {
  auto data = scalars(b, d.data);
  fb::TraceColumnBuilder t(b);
  SET(t, d, col_type);
  t.add_data(data);
  return t.Finish();
}

// num_rows is the descriptor's own number, not derived from the column bytes, so changing one
// leaves the other as it was.
Offset<fb::Trace> put_trace(B& b, const TraceDesc& d) {
  auto columns = tables(b, d.columns, put_column);
  fb::TraceBuilder t(b);
  t.add_columns(columns);
  SET(t, d, num_rows);
  return t.Finish();
}

#undef SET
#undef SET_FELT

}  // namespace

Bytes felt_bytes(B128 v) {
  const Felt16 f = to_felt16(v);
  return Bytes(std::begin(f.bytes), std::end(f.bytes));
}

AstNodeDesc ast_column(uint32_t index, bool next_row) {
  AstNodeDesc n{.tag = 0, .col_index = index};
  // Left unset for the current row, so the field is absent from the node rather than stored as
  // zero.
  if (next_row) n.next_row = 1;
  return n;
}
AstNodeDesc ast_const(B128 value) { return {.tag = 1, .const_value = value}; }
AstNodeDesc ast_add(uint32_t left, uint32_t right) {
  return {.tag = 2, .left = left, .right = right};
}
AstNodeDesc ast_mul(uint32_t left, uint32_t right) {
  return {.tag = 3, .left = left, .right = right};
}
AstNodeDesc ast_sum(std::vector<uint32_t> children) {
  return {.tag = 4, .sum_children = std::move(children)};
}
AstNodeDesc ast_scale(B128 scalar, uint32_t child) {
  // The child's index travels in left, and right stays unset.
  return {.tag = 5, .left = child, .scalar = scalar};
}

// Row i holds seed + i in little-endian order, cut to the cell width. With 2-byte cells (col_type
// 2) and seed 255, row 1 holds 256, stored as bytes 00 01. col_type indexes WIDTH, so it must be 0
// to 5.
TraceColumnDesc counting_column(uint8_t col_type, uint64_t rows, uint64_t seed) {
  static constexpr uint64_t WIDTH[6] = {1, 1, 2, 4, 8, 16};
  const uint64_t w = WIDTH[col_type];
  Bytes data(rows * w);
  for (uint64_t i = 0; i < rows; ++i) {
    uint64_t v = seed + i;
    // Type 0 keeps the low bit, so its cells alternate between 0 and 1.
    if (col_type == 0) v &= 1;
    // Stops at 8 bytes because v has 64 bits and a larger shift is undefined; the upper half of a
    // 16-byte cell keeps its zero fill.
    for (uint64_t k = 0; k < w && k < 8; ++k) data[i * w + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return {col_type, data};
}

Bytes build_bundle(const BundleDesc& d) {
  B b(1024);
  // By default FlatBuffers drops scalars equal to their schema default, which would make a field
  // set to that value look the same as one left unset.
  b.ForceDefaults(true);
  // The nested data down to config is built before the root table opens. Offsets count from the
  // end of the buffer, so they stay valid when it grows.
  auto name = str(b, d.name);
  auto layout = scalars(b, d.column_layout);
  auto vlayout = scalars(b, d.virtual_column_layout);
  auto expander = table(b, d.virtual_expander, put_expander);
  auto ast = table(b, d.constraint_ast, put_ast);
  auto boundary = tables(b, d.boundary_constraints, put_boundary);
  auto fixed = tables(b, d.fixed_columns, put_fixed);
  auto checks = tables(b, d.permutation_checks, put_check);
  auto chiplets = tables(b, d.chiplet_defs, put_chiplet);
  auto inlines = tables(b, d.inline_chiplets, put_chiplet);
  auto kernels = tables(b, d.inline_chiplet_kernels, put_kernel);
  auto inputs = felts(b, d.public_inputs);
  auto main_trace = table(b, d.main_trace, put_trace);
  auto chiplet_traces = tables(b, d.chiplet_traces, put_trace);
  auto config = table(b, d.config, put_config);

  fb::BundleBuilder t(b);
  if (d.version) t.add_version(*d.version);
  t.add_name(name);
  if (d.num_columns) t.add_num_columns(*d.num_columns);
  if (d.num_public_inputs) t.add_num_public_inputs(*d.num_public_inputs);
  t.add_column_layout(layout);
  t.add_virtual_column_layout(vlayout);
  t.add_virtual_expander(expander);
  t.add_constraint_ast(ast);
  t.add_boundary_constraints(boundary);
  t.add_fixed_columns(fixed);
  t.add_permutation_checks(checks);
  t.add_chiplet_defs(chiplets);
  t.add_inline_chiplets(inlines);
  t.add_inline_chiplet_kernels(kernels);
  if (d.num_rows) t.add_num_rows(*d.num_rows);
  t.add_public_inputs(inputs);
  t.add_main_trace(main_trace);
  t.add_chiplet_traces(chiplet_traces);
  t.add_config(config);
  // Adds raw uint32 fields to the root table by vtable offset, where field 0 is 4 and field 1 is
  // 6. This has to run while t is open, because t.Finish() writes the vtable. A value of 0 is
  // still stored, since defaults are forced.
  for (auto [slot, value] : d.extra_fields) b.AddElement<uint32_t>(slot, value, 0);
  b.Finish(t.Finish());
  // The finished bytes belong to b, so they are copied out before it is destroyed at return.
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace zintra::test

namespace zintra::test {

// Describes a two-column main table and one chiplet. The AST's nodes are listed children first and
// refer to each other by position: node 3 is c1 * (c1 + 1), node 5 scales node 4, and root 6 sums
// nodes 3 and 5. Inserting a node means renumbering the references after it.
BundleDesc rich_bundle(uint64_t rows) {
  BundleDesc d;
  d.name = "rich";
  d.num_columns = 2;
  d.num_public_inputs = 1;
  d.column_layout = Bytes{3, 0};  // B32, Bit
  d.virtual_expander =
      VirtualExpanderDesc{.entries = std::vector<ExpanderEntryDesc>{
                              {.kind = 1, .count = 1, .storage = 3}, {.kind = 2, .count = 1}}};
  // Column 1 is a bit: c1 * (c1 + 1) = 0, and column 0 on the next row scaled and summed in.
  d.constraint_ast = ConstraintAstDesc{.nodes =
                                           std::vector<AstNodeDesc>{
                                               ast_column(1),
                                               ast_const(B128::one()),
                                               ast_add(0, 1),
                                               ast_mul(0, 2),
                                               ast_column(0, true),
                                               ast_scale(B128(0, 0), 4),
                                               ast_sum({3, 5}),
                                           },
                                       .roots = std::vector<uint32_t>{6},
                                       .labels = std::vector<std::string>{"bit"}};
  // Points at entry 0 of public_inputs, so that list, filled further down, must keep at least one
  // value and agree with num_public_inputs.
  d.boundary_constraints = std::vector<BoundaryConstraintDesc>{
      {.col_idx = 0, .row_idx = 0, .kind = 0, .public_input_idx = 0}};
  d.fixed_columns = std::vector<FixedColumnDesc>{{.col_idx = 1, .kind = 0}};
  d.permutation_checks = std::vector<PermutationCheckDesc>{
      {.bus_id = std::string("range"),
       .spec = PermutationCheckSpecDesc{.kind = 1,
                                        .sources = std::vector<BusSourceDesc>{
                                            {.source = SourceRefDesc{.kind = 0, .column_index = 0},
                                             .challenge_label = std::string("value")}}}}};
  ChipletDefDesc chip;
  chip.name = "range_table";
  chip.num_columns = 1;
  chip.column_layout = Bytes{3};
  chip.virtual_column_layout = Bytes{3};
  chip.boundary_constraints = std::vector<BoundaryConstraintDesc>{
      {.col_idx = 0, .row_idx = 0, .kind = 1, .constant_value = B128::zero()}};
  // Reuses the main table's check, so both sides name the same bus and read column 0, which is the
  // chiplet's sole column.
  chip.permutation_checks = d.permutation_checks;
  d.chiplet_defs = std::vector<ChipletDefDesc>{chip};
  // The same count goes here, into main_trace and into both generated columns; the four have to
  // change together.
  d.num_rows = rows;
  d.public_inputs = Felts{B128::zero()};
  d.main_trace = TraceDesc{
      .columns = std::vector<TraceColumnDesc>{counting_column(3, rows), counting_column(0, rows)},
      .num_rows = rows};
  // Fixed at 4 rows whatever rows is: for rows = 8 the main table's column 0 counts over 8 values
  // and this one over 4.
  d.chiplet_traces = std::vector<TraceDesc>{
      {.columns = std::vector<TraceColumnDesc>{counting_column(3, 4)}, .num_rows = uint64_t{4}}};
  d.config = ConfigDesc{.num_queries = 32,
                        .ldt_support_size = 64,
                        .min_security_bits = 0,
                        .outer_queries = 16,
                        .zero_knowledge = 0};
  return d;
}

BundleDesc satisfied_rich_bundle(uint64_t rows) {
  BundleDesc d = rich_bundle(rows);
  // rows must be at least 1, since back() needs an element. For rows = 4 the bit column becomes 1,
  // 1, 1, 0, and both values satisfy c1 * (c1 + 1) = 0.
  Bytes last_row(rows, 1);
  last_row.back() = 0;
  // Relies on rich_bundle having set main_trace and its columns, with the bit column second.
  d.main_trace->columns->at(1).data = last_row;
  // Regenerated with the full row count, so the chiplet's column equals the main table's column 0
  // and both ends of the range bus carry the same values.
  d.chiplet_traces = std::vector<TraceDesc>{
      {.columns = std::vector<TraceColumnDesc>{counting_column(3, rows)}, .num_rows = rows}};
  return d;
}

}  // namespace zintra::test
