/*
 * Turns a flatbuffers bundle into owned statement records. decode_bundle walks the root table and
 * hands each subtable to a helper that checks presence, tags and lengths before it builds the
 * matching record, and an error from a helper passes straight up through the ZINTRA_TRY macros.
 * One LabelInterner is threaded through the AST, bus and chiplet decoders, and the store behind it
 * leaves with the result. The order of the steps decides which error a bundle with several faults
 * reports.
 */
#include "statement/bundle_decode.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "field/felt16.h"
#include "schemas/bundle_generated.h"
#include "statement/bundle_verify.h"
#include "statement/bus_rules.h"
#include "statement/table_height.h"
#include "statement/table_shape.h"

namespace zintra {
namespace {

namespace fb = fbs::bundle;
using flatbuffers::Offset;
using flatbuffers::Vector;

template <class T>
using Tables = Vector<Offset<T>>;
using FeltVector = Vector<const fb::Felt16*>;

ProverError wire(const char* message) { return ProverError::protocol("wire", message); }

// Dereferences f at once, so an optional field has to be tested for null before the call. Elements
// of a FeltVector need no such test: they are structs stored inline in the vector.
B128 felt(const fb::Felt16* f) { return b128_from_bytes(f->bytes()->data()); }

// A view into the bundle's own bytes, not a copy. Whatever must outlive those bytes is copied into
// a std::string or interned by the caller. The length comes from the stored size, so a zero byte
// inside the text does not end it.
std::string_view text(const flatbuffers::String* s) { return {s->data(), s->size()}; }

// An absent vector decodes to an empty layout, not an error; where absence means something else,
// as for the program's virtual layout, the caller tests for it first. Each byte is checked before
// the cast, so no ColumnType outside the known set gets into a record.
Result<std::vector<ColumnType>> decode_column_layout(const Vector<uint8_t>* v) {
  std::vector<ColumnType> out;
  if (v == nullptr) return out;
  out.reserve(v->size());
  for (uint8_t b : *v) {
    if (!is_valid_column_type(b)) return wire("unknown ColumnType");
    out.push_back(static_cast<ColumnType>(b));
  }
  return out;
}

// Unlike the list decoders that read an absent vector as empty, this one refuses it, because its
// callers reach it only for shapes that carry values. A vector that is present but has no elements
// still passes here.
Result<std::vector<B128>> decode_field_values(const FeltVector* v) {
  if (v == nullptr) return wire("fixed column missing field values");
  std::vector<B128> out;
  out.reserve(v->size());
  for (const fb::Felt16* f : *v) out.push_back(felt(f));
  return out;
}

// The tag alone decides which fields are read; the others in the table are ignored. Scale keeps
// its single child in the left field. Child indices are copied unchecked, since a node does not
// know its own position: decode_constraint_ast compares them with the index afterwards.
Result<AstNode> decode_node(const fb::AstNode* n) {
  switch (n->tag()) {
    case 0:
      return AstNode{AstNode::Column{n->col_index(), n->next_row()}};
    case 1:
      if (n->const_value() == nullptr) return wire("Const node missing value");
      return AstNode{AstNode::Const{felt(n->const_value())}};
    case 2:
      return AstNode{AstNode::Add{n->left(), n->right()}};
    case 3:
      return AstNode{AstNode::Mul{n->left(), n->right()}};
    case 4: {
      const auto* c = n->sum_children();
      if (c == nullptr) return wire("Sum node missing children");
      return AstNode{AstNode::Sum{std::vector<uint32_t>(c->begin(), c->end())}};
    }
    case 5:
      if (n->scalar() == nullptr) return wire("Scale node missing scalar");
      return AstNode{AstNode::Scale{felt(n->scalar()), n->left()}};
    default:
      return wire("unknown AST node tag");
  }
}

// Nodes decoded in runs of this many, side by side on the pool once it runs (a wide table has
// tens of thousands of nodes, decoded on every call before any other work can start).
constexpr size_t AST_DECODE_RUN = 4096;

Result<ConstraintAst> decode_constraint_ast(const fb::ConstraintAst* t, LabelInterner& labels) {
  const Tables<fb::AstNode>* nodes = t->nodes();
  if (nodes == nullptr) return wire("missing AST nodes");
  ConstraintAst ast;
  // Sized up front with placeholders so that parallel runs can each write their own slots by
  // index; appending would need a lock and would lose the node order that child indices refer to.
  ast.nodes.resize(nodes->size(), AstNode{AstNode::Column{}});
  // The first node that fails gives the error; whether a child comes after its node is told
  // only after the roots and labels, as their errors come first.
  std::atomic<size_t> first_bad{SIZE_MAX};
  std::atomic<bool> out_of_order{false};
  parallel_for_if_pooled(0, ast.nodes.size(), AST_DECODE_RUN, [&](size_t lo, size_t hi) {
    bool ordered = true;
    for (size_t j = lo; j < hi; ++j) {
      Result<AstNode> node = decode_node(nodes->Get(static_cast<flatbuffers::uoffset_t>(j)));
      if (!node.ok()) {
        size_t seen = first_bad.load(std::memory_order_relaxed);
        // Keeps the smallest failing index. When the exchange fails, seen is reloaded with the
        // current value, and the loop ends once j is no longer smaller. If runs fail at nodes 5000
        // and 300, 300 is left in either order. The return ends just this run, whose later nodes
        // have larger indices and could not lower the minimum.
        while (j < seen && !first_bad.compare_exchange_weak(seen, j, std::memory_order_relaxed)) {
        }
        return;
      }
      AstNode& n = ast.nodes[j] = std::move(node).value();
      // Demanding c < j rules out cycles and lets a single pass in index order meet a node's
      // children before the node. Node 0 can therefore have no children, and a child index past
      // the end of the arena fails the same test.
      for_each_ast_child(n, [&](uint32_t c) { ordered = ordered && c < j; });
    }
    if (!ordered) out_of_order.store(true, std::memory_order_relaxed);
  });
  // Only the index was kept, so the node is decoded a second time to get its error. decode_node
  // depends on nothing but the node, which makes the reported error the same however the runs were
  // scheduled.
  if (const size_t j = first_bad.load(); j != SIZE_MAX)
    return decode_node(nodes->Get(static_cast<flatbuffers::uoffset_t>(j))).error();
  if (t->roots() == nullptr) return wire("missing AST roots");
  ast.roots.assign(t->roots()->begin(), t->roots()->end());
  if (t->labels() != nullptr) {
    ast.labels.reserve(t->labels()->size());
    for (const flatbuffers::String* s : *t->labels()) {
      // An empty string stands for "no label" and still takes a slot, so the labels after it keep
      // their positions.
      if (s->size() == 0) {
        ast.labels.emplace_back(std::nullopt);
        continue;
      }
      ZINTRA_TRY_ASSIGN(std::string_view label, labels.intern(text(s)));
      ast.labels.emplace_back(label);
    }
  }

  // The arena: every child before its node, every root inside.
  if (out_of_order.load())
    return ProverError::protocol("constraint_ast", "child does not precede its node");
  // With 3 nodes the valid roots are 0 to 2. An empty arena passes only if the root list is empty
  // as well.
  for (uint32_t r : ast.roots)
    if (r >= ast.nodes.size())
      return ProverError::protocol("constraint_ast", "root outside the arena");
  return ast;
}

Result<std::vector<BoundaryConstraint>> decode_boundary_constraints(
    const Tables<fb::BoundaryConstraint>* v) {
  std::vector<BoundaryConstraint> out;
  if (v == nullptr) return out;
  for (const fb::BoundaryConstraint* b : *v) {
    // Starts as a public-input target, so kind 0 has nothing left to do and kind 1 replaces the
    // whole variant with its constant.
    BoundaryTarget target{BoundaryTarget::PublicInput{b->public_input_idx()}};
    switch (b->kind()) {
      case 0:
        break;
      case 1:
        if (b->constant_value() == nullptr) return wire("Constant boundary missing constant_value");
        target.target = BoundaryTarget::Constant{felt(b->constant_value())};
        break;
      default:
        return wire("unknown BoundaryTargetKind");
    }
    out.push_back({b->col_idx(), b->row_idx(), std::move(target)});
  }
  return out;
}

Result<FixedShape> decode_fixed_shape(const fb::FixedColumn* f) {
  FixedShape s;
  switch (f->kind()) {
    case 0:
      s.shape = FixedShape::LastRow{};
      return s;
    case 1:
      s.shape = FixedShape::FirstRow{};
      return s;
    case 2: {
      if (f->custom_bits() == nullptr) return wire("missing custom_bits for Custom fixed column");
      FixedShape::Custom c;
      for (uint8_t b : *f->custom_bits()) {
        // Bits travel one per byte. A value such as 2 is refused instead of being folded to true,
        // so a given bit pattern has one encoding.
        if (b > 1) return wire("Custom fixed column bit must be 0 or 1");
        c.bits.push_back(b == 1);
      }
      s.shape = std::move(c);
      return s;
    }
    case 3: {
      ZINTRA_TRY_ASSIGN(auto values, decode_field_values(f->values()));
      s.shape = FixedShape::Periodic{f->period(), std::move(values)};
      return s;
    }
    case 4: {
      if (f->sparse_rows() == nullptr) return wire("missing sparse_rows for Sparse fixed column");
      ZINTRA_TRY_ASSIGN(auto values, decode_field_values(f->sparse_values()));
      // The loop below indexes sparse_rows by the position in values, so the lengths must agree
      // before it starts: 3 values with 2 rows would read past the row list.
      if (values.size() != f->sparse_rows()->size())
        return wire("Sparse fixed column rows/values length mismatch");
      FixedShape::Sparse sparse;
      sparse.pairs.reserve(values.size());
      for (size_t i = 0; i < values.size(); ++i)
        sparse.pairs.emplace_back(f->sparse_rows()->Get(i), values[i]);
      s.shape = std::move(sparse);
      return s;
    }
    case 5: {
      ZINTRA_TRY_ASSIGN(auto values, decode_field_values(f->values()));
      s.shape = FixedShape::Dense{std::move(values)};
      return s;
    }
    case 6: {
      ZINTRA_TRY_ASSIGN(auto values, decode_field_values(f->values()));
      s.shape = FixedShape::Cadence{f->stride(), f->count(), f->origin(), std::move(values)};
      return s;
    }
    case 7: {
      if (f->segments() == nullptr) return wire("missing segments for Segments fixed column");
      FixedShape::Segments segs;
      for (const fb::Segment* g : *f->segments()) {
        ZINTRA_TRY_ASSIGN(auto values, decode_field_values(g->values()));
        segs.segments.push_back({g->stride(), g->count(), g->origin(), std::move(values)});
      }
      s.shape = std::move(segs);
      return s;
    }
    default:
      return wire("unknown FixedShapeKind");
  }
}

Result<std::vector<FixedColumn>> decode_fixed_columns(const Tables<fb::FixedColumn>* v) {
  std::vector<FixedColumn> out;
  if (v == nullptr) return out;
  for (const fb::FixedColumn* f : *v) {
    ZINTRA_TRY_ASSIGN(FixedShape shape, decode_fixed_shape(f));
    out.push_back({f->col_idx(), std::move(shape)});
  }
  return out;
}

// Returns a plain vector, not a Result, since copying three scalars per kernel cannot fail. An
// absent list means no kernels.
std::vector<InlineChipletKernel> decode_inline_chiplet_kernels(
    const Tables<fb::InlineChipletKernel>* v) {
  std::vector<InlineChipletKernel> out;
  if (v == nullptr) return out;
  for (const fb::InlineChipletKernel* k : *v)
    out.push_back({k->chiplet_idx(), k->root_offset(), k->column_offset()});
  return out;
}

Result<VirtualExpander> decode_virtual_expander(const fb::VirtualExpander* t) {
  if (t->entries() == nullptr) return wire("missing expander entries");
  // The builder keeps its first error until build(); only the two byte checks below end the
  // decoding at once.
  VirtualExpanderBuilder b;
  for (const fb::ExpanderEntry* e : *t->entries()) {
    const uint64_t count = e->count();
    // Checked for every entry, including kinds 2, 3 and 4, which never use storage; such an entry
    // still has to carry a valid column type byte.
    if (!is_valid_column_type(e->storage())) return wire("unknown ColumnType");
    const auto storage = static_cast<ColumnType>(e->storage());
    switch (e->kind()) {
      case 0:
        b.expand_bits(count, storage);
        break;
      case 1:
        b.pass_through(count, storage);
        break;
      case 2:
        b.control_bits(count);
        break;
      case 3:
        b.reuse_pass_through(e->phy_col_start(), count);
        break;
      case 4:
        b.reuse_expand_bits(e->phy_col_start(), count);
        break;
      default:
        // Because builder errors wait for build(), this error wins over an earlier one: if entry 0
        // breaks a builder rule and entry 2 has kind 9, the result is "unknown ExpansionKind".
        return wire("unknown ExpansionKind");
    }
  }
  return b.build();
}

Result<SourceKind> decode_source(const fb::SourceRef* s) {
  switch (s->kind()) {
    case 0:
      return SourceKind{SourceKind::Column{s->column_index()}};
    case 1: {
      const auto* c = s->column_indices();
      if (c == nullptr) return wire("Columns source missing indices");
      return SourceKind{SourceKind::Columns{std::vector<uint64_t>(c->begin(), c->end())}};
    }
    case 2:
      return SourceKind{SourceKind::RowIndexLeBytes{s->byte_index()}};
    case 3:
      return SourceKind{SourceKind::RowIndexByte{s->byte_index()}};
    case 4:
      if (s->constant_value() == nullptr) return wire("Constant source missing value");
      return SourceKind{SourceKind::Constant{felt(s->constant_value())}};
    case 5:
      return SourceKind{SourceKind::PhaseColumn{s->column_index()}};
    case 6:
      // The side must be 0 or 1 before the cast, or the EmitSide would hold a value that no
      // enumerator names.
      if (s->side() > 1) return wire("unknown EmitSide");
      return SourceKind{SourceKind::EmitRank{static_cast<EmitSide>(s->side())}};
    default:
      return wire("unknown SourceKind");
  }
}

// Fills the spec field by field and checks it as a whole at the end. Sources come first, then the
// selectors and the kind, then the clock waiver, so check_bus_clock sees the finished spec.
Result<PermutationCheck> decode_permutation_check(const fb::PermutationCheck* t,
                                                  LabelInterner& labels) {
  if (t->bus_id() == nullptr) return wire("missing bus_id");
  PermutationCheck bus_check;
  bus_check.bus_id = std::string(text(t->bus_id()));
  const fb::PermutationCheckSpec* spec = t->spec();
  if (spec == nullptr) return wire("missing PermutationCheckSpec");
  if (spec->sources() == nullptr) return wire("missing sources");
  for (const fb::BusSource* s : *spec->sources()) {
    if (s->source() == nullptr) return wire("missing source");
    ZINTRA_TRY_ASSIGN(SourceKind kind, decode_source(s->source()));
    const std::string_view raw = s->challenge_label() ? text(s->challenge_label()) : "";
    ZINTRA_TRY_ASSIGN(std::string_view label, labels.intern(raw));
    bus_check.spec.sources.push_back({std::move(kind), label});
  }
  // A flatbuffers scalar that was left out reads as its default, so the value alone cannot tell
  // "no selector" from a selector equal to that default; the separate flag does.
  if (spec->has_selector()) bus_check.spec.selector = spec->selector();
  switch (spec->kind()) {
    case 0:
      bus_check.spec.kind = BusKind::Permutation;
      break;
    case 1:
      bus_check.spec.kind = BusKind::Lookup;
      break;
    default:
      return wire("unknown BusKind variant");
  }
  if (spec->has_recv_selector()) {
    // A receive selector is meaningful only as the second half of a pair, so the send selector has
    // to be set already. This relies on has_selector being handled above.
    if (!bus_check.spec.selector) return wire("paired spec missing send selector");
    bus_check.spec.recv_selector = spec->recv_selector();
  }
  if (const flatbuffers::String* w = spec->clock_waiver_reason()) {
    // A reason of 1024 bytes passes and one of 1025 is refused, before the text is handed on.
    if (w->size() > 1024) return wire("clock_waiver_reason exceeds 1 KiB");
    bus_check.spec = with_clock_waiver(std::move(bus_check.spec), text(w));
  }
  // Must follow the waiver step: run earlier, the clock rule would judge the spec as if no waiver
  // had been given.
  ZINTRA_TRY(check_bus_clock(bus_check.spec));
  return bus_check;
}

Result<std::vector<PermutationCheck>> decode_permutation_checks(
    const Tables<fb::PermutationCheck>* v, LabelInterner& labels) {
  std::vector<PermutationCheck> out;
  if (v == nullptr) return out;
  for (const fb::PermutationCheck* t : *v) {
    ZINTRA_TRY_ASSIGN(PermutationCheck bus_check, decode_permutation_check(t, labels));
    out.push_back(std::move(bus_check));
  }
  return out;
}

// Separates three outcomes: an absent table is success with an empty optional, a good one is
// success with an expander, and a bad one is an error.
Result<std::optional<VirtualExpander>> decode_optional_expander(const fb::VirtualExpander* t) {
  if (t == nullptr) return std::optional<VirtualExpander>();
  ZINTRA_TRY_ASSIGN(VirtualExpander e, decode_virtual_expander(t));
  return std::optional<VirtualExpander>(std::move(e));
}

// Recursion depth is bounded by the verifier's nesting limit.
Result<std::vector<ChipletDef>> decode_chiplet_defs(const Tables<fb::ChipletDef>* v,
                                                    LabelInterner& labels) {
  std::vector<ChipletDef> out;
  if (v == nullptr) return out;
  for (const fb::ChipletDef* t : *v) {
    ChipletDef d;
    if (t->name() == nullptr) return wire("missing chiplet name");
    d.name = std::string(text(t->name()));
    d.num_columns = t->num_columns();
    ZINTRA_TRY_ASSIGN(d.column_layout, decode_column_layout(t->column_layout()));
    ZINTRA_TRY_ASSIGN(d.virtual_column_layout, decode_column_layout(t->virtual_column_layout()));
    if (t->constraint_ast() == nullptr) return wire("missing chiplet constraint_ast");
    ZINTRA_TRY_ASSIGN(d.constraint_ast, decode_constraint_ast(t->constraint_ast(), labels));
    ZINTRA_TRY_ASSIGN(d.boundary_constraints,
                      decode_boundary_constraints(t->boundary_constraints()));
    ZINTRA_TRY_ASSIGN(d.permutation_checks,
                      decode_permutation_checks(t->permutation_checks(), labels));
    ZINTRA_TRY_ASSIGN(d.virtual_expander, decode_optional_expander(t->virtual_expander()));
    ZINTRA_TRY_ASSIGN(d.fixed_columns, decode_fixed_columns(t->fixed_columns()));
    // Nested definitions go through this same function, so each is validated before the definition
    // that contains it, and an error deep in the nesting is reported ahead of the outer
    // definition's own validation. The shared interner puts labels from all depths in the same
    // store.
    ZINTRA_TRY_ASSIGN(d.inline_chiplets, decode_chiplet_defs(t->inline_chiplets(), labels));
    d.inline_chiplet_kernels = decode_inline_chiplet_kernels(t->inline_chiplet_kernels());
    // Comes last because it takes the whole definition by move and needs every field filled in.
    // Only what validate hands back is kept.
    ZINTRA_TRY_ASSIGN(ChipletDef valid,
                      ChipletDef::validate(std::move(d), ChipletDefOrigin::Decoded));
    out.push_back(std::move(valid));
  }
  return out;
}

// n & (n - 1) clears the lowest set bit, so a power of two leaves nothing: 8 & 7 = 0, but 12 & 11
// = 8. Zero would pass that test too and is excluded first.
bool is_power_of_two(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The messages name the bound.
static_assert(MAX_TABLE_ROWS == uint64_t{1} << 24);

// An owned, wipe-marked trace; on any error the columns appended so far are zeroed as the
// partial trace is released.
Result<ColumnTrace> decode_trace(const fb::Trace* t) {
  if (t->columns() == nullptr) return wire("missing trace columns");
  const uint64_t rows = t->num_rows();
  if (!is_power_of_two(rows)) return wire("trace num_rows must be a non-zero power of two");
  if (rows > MAX_TABLE_ROWS) return wire("trace num_rows exceeds 2^24");
  // For a power of two the count of trailing zeros is its base-2 logarithm, 10 for 1024 rows; this
  // holds only because of the check above.
  ZINTRA_TRY_ASSIGN(ColumnTrace trace, ColumnTrace::with_wipe(std::countr_zero(rows)));
  for (const fb::TraceColumn* c : *t->columns()) {
    if (!is_valid_column_type(c->col_type())) return wire("unknown ColumnType");
    const auto type = static_cast<ColumnType>(c->col_type());
    if (c->data() == nullptr) return wire("missing column data");
    const std::span<const uint8_t> data(c->data()->data(), c->data()->size());
    uint64_t expected = 0;
    // The data must be exactly rows times the type's width. For 1024 rows of a 16-byte type that
    // is 16384 bytes, and one byte more or less is refused. An overflowing product counts as a
    // mismatch, so a wrapped value is never compared with the size.
    if (__builtin_mul_overflow(rows, column_type_bytes(type), &expected) || expected != data.size())
      return wire("column byte length mismatch");
    // The length test cannot tell a Bit column's values apart, so each byte is read to make sure
    // that it is 0 or 1 before the column is stored.
    if (type == ColumnType::Bit) {
      for (uint8_t b : data)
        if (b > 1) return wire("Bit column contains non-binary value");
    }
    ZINTRA_TRY(trace.push_column(ColumnData::copy_of(type, data)));
  }
  return trace;
}

// Cannot fail: it copies scalars, and one left out of the table reads as its schema default.
Config decode_config(const fb::Config* t) {
  Config c;
  c.num_queries = t->num_queries();
  c.ldt_support_size = t->ldt_support_size();
  c.min_security_bits = t->min_security_bits();
  c.outer_queries = t->outer_queries();
  c.zero_knowledge = t->zero_knowledge();
  return c;
}

Instance new_instance(std::vector<B128> public_inputs, uint64_t num_rows) {
  // Lets 0 through as well, whose popcount is 0; decode_bundle has already refused 0 with a wire
  // error, so this is a second guard on the same height.
  check(std::popcount(num_rows) <= 1, "Program trace height must be power of 2");
  return {std::move(public_inputs), num_rows};
}

}  // namespace

Result<DecodedBundle> decode_bundle(std::span<const uint8_t> bytes) {
  // Goes ahead of GetRoot because GetRoot checks nothing itself: it only follows the root offset
  // and treats what it finds as the current schema's Bundle.
  ZINTRA_TRY(check_format_version(bytes));
  const fb::Bundle* root = flatbuffers::GetRoot<fb::Bundle>(bytes.data());
  // The interner is a local and ends with this call, so the store is held separately and moved
  // into the result; otherwise the label views in the program would dangle.
  auto store = std::make_shared<LabelStore>();
  LabelInterner labels(store);
  Program p;

  if (root->name() == nullptr) return wire("bundle missing program name");
  p.name = std::string(text(root->name()));
  ZINTRA_TRY_ASSIGN(p.column_layout, decode_column_layout(root->column_layout()));
  // An absent virtual layout means that it equals the physical one, which must be decoded by now.
  // A vector that is present but empty is kept as empty. Chiplet definitions have no such fallback
  // while decoding: there an absent layout reaches ChipletDef::validate as an empty one.
  if (root->virtual_column_layout() != nullptr) {
    ZINTRA_TRY_ASSIGN(p.virtual_column_layout, decode_column_layout(root->virtual_column_layout()));
  } else {
    p.virtual_column_layout = p.column_layout;
  }
  if (root->constraint_ast() == nullptr) return wire("missing constraint_ast");
  ZINTRA_TRY_ASSIGN(p.constraint_ast, decode_constraint_ast(root->constraint_ast(), labels));
  ZINTRA_TRY_ASSIGN(p.boundary_constraints,
                    decode_boundary_constraints(root->boundary_constraints()));
  ZINTRA_TRY_ASSIGN(p.permutation_checks,
                    decode_permutation_checks(root->permutation_checks(), labels));
  ZINTRA_TRY_ASSIGN(p.virtual_expander, decode_optional_expander(root->virtual_expander()));
  ZINTRA_TRY_ASSIGN(p.chiplet_defs, decode_chiplet_defs(root->chiplet_defs(), labels));
  ZINTRA_TRY_ASSIGN(p.inline_chiplets, decode_chiplet_defs(root->inline_chiplets(), labels));
  p.inline_chiplet_kernels = decode_inline_chiplet_kernels(root->inline_chiplet_kernels());

  std::vector<B128> public_inputs;
  if (const FeltVector* v = root->public_inputs()) {
    public_inputs.reserve(v->size());
    for (const fb::Felt16* f : *v) public_inputs.push_back(felt(f));
  }
  if (!is_power_of_two(root->num_rows())) return wire("num_rows must be a non-zero power of two");
  // The bound is inclusive: 2^24 rows pass, and the next power of two, 2^25, is refused. Both row
  // checks come before the clock check, which takes the logarithm of the height.
  if (root->num_rows() > MAX_TABLE_ROWS) return wire("num_rows exceeds 2^24");
  Instance instance = new_instance(std::move(public_inputs), root->num_rows());
  // The main table's height is known from here: its row-index clocks must not repeat.
  ZINTRA_TRY(check_bus_clock_height(p.permutation_checks,
                                    static_cast<uint64_t>(std::countr_zero(instance.num_rows))));

  if (root->main_trace() == nullptr) return wire("missing main_trace");
  ZINTRA_TRY_ASSIGN(ColumnTrace main_trace, decode_trace(root->main_trace()));
  // Stays empty if the bundle has no chiplet trace list. If a later trace fails to decode, the
  // ones gathered here and the main trace are released on return.
  std::vector<ColumnTrace> chiplet_traces;
  if (const auto* v = root->chiplet_traces()) {
    for (const fb::Trace* t : *v) {
      ZINTRA_TRY_ASSIGN(ColumnTrace trace, decode_trace(t));
      chiplet_traces.push_back(std::move(trace));
    }
  }
  if (root->config() == nullptr) return wire("missing config");
  Config config = decode_config(root->config());
  // Decoded after the traces and the config, so a bundle that lacks a config and also has a bad
  // fixed column reports the config.
  ZINTRA_TRY_ASSIGN(p.fixed_columns, decode_fixed_columns(root->fixed_columns()));
  p.num_columns = root->num_columns();
  p.num_public_inputs = root->num_public_inputs();

  return DecodedBundle{std::move(p), std::move(instance),
                       attach_chiplet_traces(std::move(main_trace), std::move(chiplet_traces)),
                       config, std::move(store)};
}

}  // namespace zintra
