/*
 * Turns in-memory statement types into the optional-field descriptions from which a bundle is
 * written. One helper per record kind picks the wire number of a variant's active alternative and
 * fills in the fields that alternative uses, leaving the rest absent. The chiplet function joins
 * these helpers and calls itself for inline chiplets. The statement function pours the program's
 * main-table fields into a temporary chiplet definition, describes that, and copies the result
 * beside the instance and configuration. The functions share no state, so the order of calls does
 * not matter.
 */
#include "testkit/chiplet_desc.h"

#include <type_traits>
#include <variant>

namespace zintra::test {
namespace {

// The enumerator's numeric value is the wire byte, so renumbering ColumnType changes the bundles
// built here.
Bytes type_bytes(const std::vector<ColumnType>& types) {
  Bytes out;
  for (ColumnType t : types) out.push_back(static_cast<uint8_t>(t));
  return out;
}

// The range constructor converts element by element and keeps the low 32 bits, so the indices
// passed in must be below 2^32.
std::vector<uint32_t> narrow(const std::vector<uint64_t>& v) {
  return std::vector<uint32_t>(v.begin(), v.end());
}

// Wire tags: Sum and Scale swap places, and a Scale's child travels as `left`.
ConstraintAstDesc describe_ast(const ConstraintAst& ast) {
  ConstraintAstDesc d;
  d.nodes.emplace();
  // Nodes keep their order because left, right, sum_children and roots are positions in this list;
  // skipping or sorting nodes would redirect them.
  for (const AstNode& n : ast.nodes) {
    AstNodeDesc nd;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AstNode::Column>) {
            nd.tag = 0;
            nd.col_index = static_cast<uint32_t>(v.col_index);
            // Written as 0 for the current row too, so a column node has the field present either
            // way.
            nd.next_row = v.next_row ? 1 : 0;
          } else if constexpr (std::is_same_v<T, AstNode::Const>) {
            nd.tag = 1;
            nd.const_value = v.value;
          } else if constexpr (std::is_same_v<T, AstNode::Add>) {
            nd.tag = 2;
            nd.left = v.left;
            nd.right = v.right;
          } else if constexpr (std::is_same_v<T, AstNode::Mul>) {
            nd.tag = 3;
            nd.left = v.left;
            nd.right = v.right;
          } else if constexpr (std::is_same_v<T, AstNode::Sum>) {
            nd.tag = 4;
            nd.sum_children = v.children;
          } else {
            // This branch takes whatever alternative is left, which is Scale. A new node type
            // needs its own branch above, or it would be compiled against the scalar and child
            // members here.
            nd.tag = 5;
            nd.scalar = v.scalar;
            nd.left = v.child;
          }
        },
        n.node);
    d.nodes->push_back(std::move(nd));
  }
  d.roots = ast.roots;
  // An empty label decodes as none.
  std::vector<std::string> labels;
  // A missing label still takes a slot, so the later ones keep their positions: "a", none, "b"
  // becomes "a", "", "b".
  for (const auto& l : ast.labels) labels.emplace_back(l ? std::string(*l) : std::string());
  d.labels = std::move(labels);
  return d;
}

// Wire kinds: ExpandBits 0, PassThrough 1, ControlBits 2, reused PassThrough 3, reused
// ExpandBits 4.
VirtualExpanderDesc describe_expander(const VirtualExpander& e) {
  VirtualExpanderDesc d;
  for (const ExpansionEntry& x : e.entries) {
    ExpanderEntryDesc ed;
    ed.count = static_cast<uint32_t>(x.count);
    ed.storage = static_cast<uint8_t>(x.storage);
    // Reuse has no field of its own and is folded into the kind: a fresh ExpandBits entry gives 0
    // and a reused one 4, a fresh PassThrough 1 and a reused one 3. ControlBits has a single
    // number.
    switch (x.kind) {
      case ExpansionKind::ExpandBits:
        ed.kind = x.reused ? 4 : 0;
        break;
      case ExpansionKind::PassThrough:
        ed.kind = x.reused ? 3 : 1;
        break;
      case ExpansionKind::ControlBits:
        ed.kind = 2;
        break;
    }
    // Fresh entries leave the start column absent, which differs from a present 0, the first
    // physical column.
    if (x.reused) ed.phy_col_start = static_cast<uint32_t>(x.phy_col_start);
    // The description's default already holds an empty list, so entries can be dereferenced
    // without an emplace.
    d.entries->push_back(ed);
  }
  return d;
}

// Wire kinds: Column 0, Columns 1, RowIndexLeBytes 2, RowIndexByte 3, Constant 4,
// PhaseColumn 5, EmitRank 6; both byte payloads travel as byte_index.
SourceRefDesc describe_source(const SourceKind& k) {
  // The kind decides how a shared field is read. A byte_index of 4 is a count of four bytes under
  // kind 2 but the byte at position 4 under kind 3, and column_index serves both kind 0 and kind
  // 5.
  SourceRefDesc s;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SourceKind::Column>) {
          s.kind = 0;
          s.column_index = static_cast<uint32_t>(v.col);
        } else if constexpr (std::is_same_v<T, SourceKind::Columns>) {
          s.kind = 1;
          s.column_indices = narrow(v.cols);
        } else if constexpr (std::is_same_v<T, SourceKind::RowIndexLeBytes>) {
          s.kind = 2;
          s.byte_index = static_cast<uint32_t>(v.byte_count);
        } else if constexpr (std::is_same_v<T, SourceKind::RowIndexByte>) {
          s.kind = 3;
          s.byte_index = static_cast<uint32_t>(v.byte_index);
        } else if constexpr (std::is_same_v<T, SourceKind::Constant>) {
          s.kind = 4;
          s.constant_value = v.value;
        } else if constexpr (std::is_same_v<T, SourceKind::PhaseColumn>) {
          s.kind = 5;
          s.column_index = static_cast<uint32_t>(v.col);
        } else {
          // The remaining alternative is EmitRank, whose side travels as the enumerator's number.
          s.kind = 6;
          s.side = static_cast<uint8_t>(v.side);
        }
      },
      k.v);
  return s;
}

PermutationCheckDesc describe_bus(const PermutationCheck& pc) {
  PermutationCheckDesc d;
  d.bus_id = pc.bus_id;
  // Refers into the default-constructed spec, which is present with an empty source list, so the
  // fields below are filled in place.
  PermutationCheckSpecDesc& s = *d.spec;
  s.kind = static_cast<uint8_t>(pc.spec.kind);
  for (const BusSource& src : pc.spec.sources) {
    s.sources->push_back({describe_source(src.source), std::string(src.challenge_label)});
  }
  // The flag separates a selector on column 0 from no selector: the first gives has_selector 1 and
  // selector 0, the second leaves both fields absent. The receive selector follows the same
  // scheme.
  if (pc.spec.selector) {
    s.has_selector = 1;
    s.selector = static_cast<uint32_t>(*pc.spec.selector);
  }
  if (pc.spec.recv_selector) {
    s.has_recv_selector = 1;
    s.recv_selector = static_cast<uint32_t>(*pc.spec.recv_selector);
  }
  if (pc.spec.clock_waiver) s.clock_waiver_reason = *pc.spec.clock_waiver;
  return d;
}

FixedColumnDesc describe_fixed(const FixedColumn& fc) {
  FixedColumnDesc d;
  d.col_idx = static_cast<uint32_t>(fc.col_idx);
  // The kind comes from the shape itself and the payload from the visit below, so a new shape
  // needs a branch there if it carries data. Several shapes share the values field, and the kind
  // tells them apart.
  d.kind = static_cast<uint8_t>(fc.shape.kind());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FixedShape::Custom>) {
          d.custom_bits = Bytes(v.bits.begin(), v.bits.end());
        } else if constexpr (std::is_same_v<T, FixedShape::Periodic>) {
          d.period = v.period;
          d.values = v.values;
        } else if constexpr (std::is_same_v<T, FixedShape::Sparse>) {
          // The pairs are split into two parallel lists, so (3, x), (5, y) becomes rows 3, 5 and
          // values x, y. Both are emplaced first, which keeps them present when there are no
          // pairs.
          d.sparse_rows.emplace();
          d.sparse_values.emplace();
          for (const auto& [row, value] : v.pairs) {
            d.sparse_rows->push_back(row);
            d.sparse_values->push_back(value);
          }
        } else if constexpr (std::is_same_v<T, FixedShape::Dense>) {
          d.values = v.values;
        } else if constexpr (std::is_same_v<T, FixedShape::Cadence>) {
          d.stride = v.stride;
          d.count = v.count;
          d.origin = v.origin;
          d.values = v.values;
        } else if constexpr (std::is_same_v<T, FixedShape::Segments>) {
          d.segments.emplace();
          // The braces fill SegmentDesc by position. Stride, count and origin have the same type
          // there, so a swapped order would still compile.
          for (const Segment& g : v.segments)
            d.segments->push_back({g.stride, g.count, g.origin, g.values});
        }
        // LastRow and FirstRow have no payload.
      },
      fc.shape.shape);
  return d;
}

BoundaryConstraintDesc describe_boundary(const BoundaryConstraint& bc) {
  BoundaryConstraintDesc d;
  d.col_idx = static_cast<uint32_t>(bc.col_idx);
  d.row_idx = bc.row_idx;
  // A constant target is kind 1 and a public input kind 0. The std::get below throws if the target
  // holds neither.
  if (const auto* k = std::get_if<BoundaryTarget::Constant>(&bc.target.target)) {
    d.kind = 1;
    d.constant_value = k->value;
  } else {
    d.kind = 0;
    d.public_input_idx =
        static_cast<uint32_t>(std::get<BoundaryTarget::PublicInput>(bc.target.target).index);
  }
  return d;
}

}  // namespace

// List fields are emplaced before filling, so an empty list is written as present and empty rather
// than left out. The virtual expander is the exception: it stays absent when the definition has
// none.
ChipletDefDesc describe_chiplet(const ChipletDef& def) {
  ChipletDefDesc d;
  d.name = def.name;
  d.num_columns = static_cast<uint32_t>(def.num_columns);
  d.column_layout = type_bytes(def.column_layout);
  d.virtual_column_layout = type_bytes(def.virtual_column_layout);
  if (def.virtual_expander) d.virtual_expander = describe_expander(*def.virtual_expander);
  d.constraint_ast = describe_ast(def.constraint_ast);
  d.boundary_constraints.emplace();
  for (const auto& bc : def.boundary_constraints)
    d.boundary_constraints->push_back(describe_boundary(bc));
  d.fixed_columns.emplace();
  for (const auto& fc : def.fixed_columns) d.fixed_columns->push_back(describe_fixed(fc));
  d.permutation_checks.emplace();
  for (const auto& pc : def.permutation_checks) d.permutation_checks->push_back(describe_bus(pc));
  d.inline_chiplets.emplace();
  // Inline chiplets may hold inline chiplets themselves; the recursion ends at definitions whose
  // list is empty.
  for (const auto& inner : def.inline_chiplets)
    d.inline_chiplets->push_back(describe_chiplet(inner));
  d.inline_chiplet_kernels.emplace();
  for (const auto& h : def.inline_chiplet_kernels) {
    // Filled by position: chiplet index, root offset, column offset. All three are 32-bit, so the
    // compiler would not notice a swap.
    d.inline_chiplet_kernels->push_back({static_cast<uint32_t>(h.chiplet_idx),
                                         static_cast<uint32_t>(h.root_offset),
                                         static_cast<uint32_t>(h.column_offset)});
  }
  return d;
}

BundleDesc describe_statement(const Program& program, const Instance& instance,
                              const Config& config) {
  // The main table's fields are a chiplet definition's, and a few more.
  ChipletDef main;
  main.name = program.name;
  main.num_columns = program.num_columns;
  main.column_layout = program.column_layout;
  main.virtual_column_layout = program.virtual_column_layout;
  main.virtual_expander = program.virtual_expander;
  main.constraint_ast = program.constraint_ast;
  main.boundary_constraints = program.boundary_constraints;
  main.fixed_columns = program.fixed_columns;
  main.permutation_checks = program.permutation_checks;
  main.inline_chiplets = program.inline_chiplets;
  main.inline_chiplet_kernels = program.inline_chiplet_kernels;
  // Going through describe_chiplet gives the main table the same encoding as the chiplets. A field
  // added to both Program and ChipletDef must be copied twice here, into the temporary and out of
  // its description.
  const ChipletDefDesc m = describe_chiplet(main);
  // Fields not assigned below keep the description's defaults: version 7, a main trace with no
  // columns and one row, and no chiplet traces.
  BundleDesc d;
  d.name = m.name;
  d.num_columns = m.num_columns;
  d.num_public_inputs = static_cast<uint32_t>(program.num_public_inputs);
  d.column_layout = m.column_layout;
  d.virtual_column_layout = m.virtual_column_layout;
  d.virtual_expander = m.virtual_expander;
  d.constraint_ast = m.constraint_ast;
  d.boundary_constraints = m.boundary_constraints;
  d.fixed_columns = m.fixed_columns;
  d.permutation_checks = m.permutation_checks;
  d.inline_chiplets = m.inline_chiplets;
  d.inline_chiplet_kernels = m.inline_chiplet_kernels;
  d.chiplet_defs.emplace();
  for (const ChipletDef& def : program.chiplet_defs)
    d.chiplet_defs->push_back(describe_chiplet(def));
  d.num_rows = instance.num_rows;
  d.public_inputs = instance.public_inputs;
  // Designated initializers must follow the declaration order of ConfigDesc.
  d.config = ConfigDesc{.num_queries = static_cast<uint32_t>(config.num_queries),
                        .ldt_support_size = static_cast<uint32_t>(config.ldt_support_size),
                        .min_security_bits = static_cast<uint32_t>(config.min_security_bits),
                        .outer_queries = static_cast<uint32_t>(config.outer_queries),
                        .zero_knowledge = static_cast<uint8_t>(config.zero_knowledge ? 1 : 0)};
  return d;
}

}  // namespace zintra::test
