/*
 * Writes named bus values to the transcript and computes the product triples of a table at one
 * point. For the triples, the constraint AST is evaluated once over all nodes and its reachable
 * multiplications are read off; then each endpoint's key is folded from its sources and multiplied
 * by its h evaluation. Malformed AST indexes abort, while mismatched bus inputs come back as
 * errors.
 */
#include "logup/records.h"

#include <span>

#include "core/abort.h"
#include "core/wiping.h"
#include "field/basis.h"
#include "logup/rank_clock.h"
#include "statement/table_shape.h"

namespace zintra {
namespace {

struct RecordLabels {
  std::string_view count, bus_id, value;
};

void absorb_entries(Transcript& t, const RecordLabels& labels, std::span<const NamedValue> entries) {
  // The count goes in first, so an empty list still changes the transcript. Entries follow in the
  // given order, which therefore affects every later challenge.
  t.absorb_u64(labels.count, entries.size());
  for (const NamedValue& e : entries) {
    t.absorb_bytes(labels.bus_id, {reinterpret_cast<const uint8_t*>(e.bus_id.data()),
                                   e.bus_id.size()});
    t.absorb_element(labels.value, e.value);
  }
}

const B128& source_eval(std::span<const B128> evals, uint64_t index) {
  check(index < evals.size(), "AST column index outside the claimed evaluations");
  return evals[index];
}

// The value of every node at the point: unmasked witness values, wiped on release.
WipedVector<B128> evaluate_ast(const ConstraintAst& ast, std::span<const B128> current,
                               std::span<const B128> next) {
  WipedVector<B128> v(ast.nodes.size());
  auto child = [&](size_t node, uint32_t c) {
    // Nodes are evaluated in one ascending pass, so a child at or after its parent would still
    // hold its initial value. This check also keeps c inside v.
    check(c < node, "AST child does not precede its node");
    return v[c];
  };
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& node = ast.nodes[i];
    if (const auto* col = node.as<AstNode::Column>()) {
      v[i] = source_eval(col->next_row ? next : current, col->col_index);
    } else if (const auto* k = node.as<AstNode::Const>()) {
      // AST constants and scalars are converted before use because the claimed evaluations are
      // already in the internal basis.
      v[i] = to_internal(k->value);
    } else if (const auto* add = node.as<AstNode::Add>()) {
      v[i] = child(i, add->left) + child(i, add->right);
    } else if (const auto* mul = node.as<AstNode::Mul>()) {
      v[i] = child(i, mul->left) * child(i, mul->right);
    } else if (const auto* scale = node.as<AstNode::Scale>()) {
      v[i] = child(i, scale->child) * to_internal(scale->scalar);
    } else {
      // A Sum without children evaluates to zero. This branch takes whatever kind is left, so a
      // new node kind needs its own branch above.
      B128 sum;
      for (const uint32_t c : node.as<AstNode::Sum>()->children) sum += child(i, c);
      v[i] = sum;
    }
  }
  return v;
}

Result<B128> key_at_point(const LogUpTripleInputs& in, size_t j) {
  // c holds the power of beta for the next value, starting at 1. A Columns source uses one power
  // per column: sources a, then {b, d}, give a + beta * b + beta^2 * d, so the source order is
  // part of the key.
  B128 key, c = B128::one();
  auto add = [&](B128 value) {
    key += c * value;
    c *= in.beta;
  };
  auto column = [&](uint64_t index) -> Status {
    if (index >= in.current.size())
      return ProverError::protocol("outer", "bus source column out of trace width");
    add(in.current[index]);
    return {};
  };
  for (const BusSource& bs : in.endpoints[j].spec.sources) {
    const SourceKind& s = bs.source;
    if (const auto* col = s.as<SourceKind::Column>()) {
      ZINTRA_TRY(column(col->col));
    } else if (const auto* phase = s.as<SourceKind::PhaseColumn>()) {
      ZINTRA_TRY(column(phase->col));
    } else if (const auto* cols = s.as<SourceKind::Columns>()) {
      for (const uint64_t i : cols->cols) ZINTRA_TRY(column(i));
    } else if (const auto* k = s.as<SourceKind::Constant>()) {
      add(to_internal(k->value));
    } else if (const auto* le = s.as<SourceKind::RowIndexLeBytes>()) {
      // Generated columns have no entry in in.current; their value is computed from the point
      // itself, and must match the extension of the column filled for the same source.
      add(row_index_value_at(in.point, le->byte_count));
    } else if (const auto* byte = s.as<SourceKind::RowIndexByte>()) {
      add(row_index_byte_value_at(in.point, byte->byte_index));
    } else {
      // The plan is chosen by endpoint, not by source, so several such sources in one endpoint
      // share it.
      ZINTRA_TRY_ASSIGN(const EmitRankPlan* plan, rank_plan_of(in.plans, j));
      ZINTRA_TRY_ASSIGN(const B128 clock, evaluate_rank_clock(*plan, in.point));
      add(clock);
    }
  }
  return key;
}

}  // namespace

void absorb_logup_claims(Transcript& transcript, std::span<const NamedValue> claims) {
  absorb_entries(transcript, {"logup_claim_count", "logup_claim_bus_id", "logup_claim_sum"},
                 claims);
}

void absorb_logup_h_evals(Transcript& transcript, std::span<const NamedValue> h_evals) {
  absorb_entries(transcript, {"logup_h_count", "logup_h_bus_id", "logup_h_eval"}, h_evals);
}

Result<HadamardWires> evaluate_logup_h_claims(const LogUpTripleInputs& in) {
  if (in.h_evals.size() != in.endpoints.size())
    return ProverError::protocol("outer", "one h_eval per bus spec is required");
  HadamardWires out;
  const ConstraintAst& ast = *in.ast;
  // Unreachable nodes are evaluated too, so a bad index in one of them still aborts.
  const WipedVector<B128> values = evaluate_ast(ast, in.current, in.next);
  const std::vector<uint8_t> reachable = mark_reachable(ast);
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const auto* mul = ast.nodes[i].as<AstNode::Mul>();
    // The children are indexed directly because evaluate_ast has already checked that they precede
    // node i. values[i] is their product.
    if (mul && reachable[i]) out.push_back({values[mul->left], values[mul->right], values[i]});
  }
  for (size_t j = 0; j < in.endpoints.size(); ++j) {
    ZINTRA_TRY_ASSIGN(const B128 key, key_at_point(in, j));
    out.push_back({in.h_evals[j], key, in.h_evals[j] * key});
  }
  return out;
}

}  // namespace zintra
