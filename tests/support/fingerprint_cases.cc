/*
 * Builds one definition and two lists of named edits that change a definition in place. The edits
 * reach into fixed places, such as permutation check 1 or the first node of a kind, so they fit
 * only a definition shaped like small_def() and must be kept in step with it. Each is meant for a
 * fresh small_def(), so that its effect on the fingerprint is seen alone. Together the lists mark
 * out what the fingerprint depends on: the structure reached from the roots, not how the nodes are
 * stored or what things are called.
 */
#include "support/fingerprint_cases.h"

#include <stdexcept>

#include "support/ast_builder.h"

namespace zintra::test {
namespace {

using CT = ColumnType;

const B128& K1 = FINGERPRINT_K1;
const B128& K2 = FINGERPRINT_K2;
const B128& K3 = FINGERPRINT_K3;

BusSource src(SourceKind k, std::string_view label) { return {std::move(k), label}; }

// c0 is created before the other columns, and node_of_kind() relies on that order when an edit
// asks for a Column. Labels run parallel to the roots, so the second root has none.
ConstraintAst small_ast() {
  AstBuilder b;
  uint32_t c0 = b.col(0), c1 = b.col(1, true), k = b.cnst(K1);
  uint32_t add = b.add(c0, c1), mul = b.mul(c1, k);
  uint32_t sum = b.sum({add, mul});
  uint32_t c2 = b.col(2);
  uint32_t sc = b.scale(K2, c2);
  b.root(sum).root(sc);
  b.ast.labels = {"first", std::nullopt};
  return std::move(b.ast);
}

// The same roots written with another node order and the column node repeated, not shared.
void reorder_and_repeat(ChipletDef& d) {
  // Only the storage differs: the roots keep their order and each Add, Mul and Sum keeps its
  // operand order, since changing any of those is an altering edit. The labels change too, which
  // must not matter either.
  AstBuilder b;
  uint32_t c2 = b.col(2);
  uint32_t sc = b.scale(K2, c2);
  uint32_t k = b.cnst(K1);
  uint32_t c1a = b.col(1, true);
  uint32_t mul = b.mul(c1a, k);
  uint32_t c1b = b.col(1, true);
  uint32_t c0 = b.col(0);
  uint32_t add = b.add(c0, c1b);
  uint32_t sum = b.sum({add, mul});
  b.root(sum).root(sc);
  b.ast.labels = {std::nullopt, "other"};
  d.constraint_ast = std::move(b.ast);
}

// Returns the first match in storage order, as a reference into d so that the edit lands there.
// Throwing when there is none keeps an edit from quietly doing nothing.
AstNode& node_of_kind(ChipletDef& d, AstNode::Kind kind) {
  for (AstNode& n : d.constraint_ast.nodes)
    if (n.kind() == kind) return n;
  throw std::logic_error("no such node");
}

}  // namespace

ChipletDef small_def() {
  ChipletDef d;
  d.name = "small";
  d.num_columns = 3;
  d.column_layout = {CT::Bit, CT::B32, CT::B8};
  // A separate copy, so an edit can change one layout alone: \"physical layout\" changes
  // column_layout and keeps the fingerprint, \"column type\" changes this one and alters it.
  d.virtual_column_layout = d.column_layout;
  d.constraint_ast = small_ast();
  PermutationCheck a;
  a.bus_id = "bus_a";
  a.spec.sources = {src({SourceKind::Column{2}}, "col"),
                    src({SourceKind::Columns{}}, ""),
                    src({SourceKind::RowIndexLeBytes{3}}, "le"),
                    src({SourceKind::Constant{K3}}, "k"),
                    src({SourceKind::RowIndexByte{5}}, "rb"),
                    src({SourceKind::PhaseColumn{1}}, "ph"),
                    src({SourceKind::EmitRank{EmitSide::Responder}}, "kappa_emit_rank")};
  a.spec.selector = 0;
  a.spec.kind = BusKind::Permutation;
  // The counterpart of the first check: no selector, and one source that names two columns.
  PermutationCheck b;
  b.bus_id = "bus_b";
  b.spec.sources = {src({SourceKind::Columns{{1, 2}}}, "pair")};
  b.spec.kind = BusKind::Lookup;
  d.permutation_checks = {a, b};
  return d;
}

NamedEdits fingerprint_keeping_edits() {
  return {
      {"name", [](ChipletDef& d) { d.name = "renamed"; }},
      {"bus id", [](ChipletDef& d) { d.permutation_checks[0].bus_id = "other"; }},
      {"recv selector", [](ChipletDef& d) { d.permutation_checks[0].spec.recv_selector = 1; }},
      {"waiver", [](ChipletDef& d) { d.permutation_checks[1].spec.clock_waiver = "see x"; }},
      {"labels",
       [](ChipletDef& d) {
         d.constraint_ast.labels = {"a", "b"};
       }},
      {"fixed",
       [](ChipletDef& d) {
         d.fixed_columns.push_back({0, {FixedShape::LastRow{}}});
       }},
      {"boundary",
       [](ChipletDef& d) {
         d.boundary_constraints.push_back({1, 0, {BoundaryTarget::Constant{K1}}});
       }},
      {"physical layout", [](ChipletDef& d) { d.column_layout = {CT::B128}; }},
      {"node order, repeats", reorder_and_repeat},
  };
}

NamedEdits fingerprint_altering_edits() {
  // Swapping operands leaves the value of a sum or product as it was, yet counts as altering: the
  // fingerprint follows the written structure, not the function it computes.
  auto swap_add = [](ChipletDef& d) {
    auto& a = std::get<AstNode::Add>(node_of_kind(d, AstNode::Kind::Add).node);
    std::swap(a.left, a.right);
  };
  auto swap_mul = [](ChipletDef& d) {
    auto& m = std::get<AstNode::Mul>(node_of_kind(d, AstNode::Kind::Mul).node);
    std::swap(m.left, m.right);
  };
  auto swap_sum = [](ChipletDef& d) {
    auto& s = std::get<AstNode::Sum>(node_of_kind(d, AstNode::Kind::Sum).node);
    // The children go from {add, mul} to {mul, add}.
    std::swap(s.children[0], s.children[1]);
  };
  return {
      {"add order", swap_add},
      {"mul order", swap_mul},
      {"sum order", swap_sum},
      {"root order",
       [](ChipletDef& d) { std::swap(d.constraint_ast.roots[0], d.constraint_ast.roots[1]); }},
      {"constant",
       [](ChipletDef& d) {
         // Hits the K1 factor of the Mul. The K2 inside the Scale node is not a Const node, so it
         // stays.
         std::get<AstNode::Const>(node_of_kind(d, AstNode::Kind::Const).node).value = K2;
       }},
      {"column type", [](ChipletDef& d) { d.virtual_column_layout[2] = CT::B16; }},
      {"next row",
       [](ChipletDef& d) {
         // The first Column node is c0, which reads the current row. On c1, already set to the
         // next row, this would change nothing.
         std::get<AstNode::Column>(node_of_kind(d, AstNode::Kind::Column).node).next_row = true;
       }},
      {"selector", [](ChipletDef& d) { d.permutation_checks[0].spec.selector.reset(); }},
      {"selector column", [](ChipletDef& d) { d.permutation_checks[0].spec.selector = 1; }},
      {"label byte",
       [](ChipletDef& d) { d.permutation_checks[1].spec.sources[0].challenge_label = "paiR"; }},
      {"bus kind", [](ChipletDef& d) { d.permutation_checks[1].spec.kind = BusKind::Permutation; }},
  };
}

}  // namespace zintra::test
