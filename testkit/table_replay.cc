/*
 * Replays one table's sumcheck from the proof's records and recomputes the value it must end on.
 * table_statement_view gathers what the statement says about a table; replay_table then takes the
 * records in transcript order, draws alpha, the zerocheck point and the round challenges, and
 * compares the last round's value with table_final_value. Transcript records and AST evaluation
 * use canonical elements while the arithmetic here is internal, hence the conversions at those
 * borders. The powers of alpha are handed out in one fixed order, roots, boundaries, blinds, then
 * bus endpoints, and both functions depend on it.
 */
#include "testkit/table_replay.h"

#include <variant>

#include "core/little_endian.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "testkit/ast_eval.h"
#include "testkit/logup_replay.h"

namespace zintra::test {
namespace {

// eq(x, r) for every row x of 2^r.size(), by doubling.
std::vector<B128> eq_table(std::span<const B128> r) {
  // Addition is XOR-like here, so r + 1 stands for 1 - r. Bit i of the row index goes with r[i]:
  // for two variables, entry 2 is (r[0] + 1) * r[1].
  std::vector<B128> t{B128::one()};
  for (size_t i = 0; i < r.size(); ++i) {
    std::vector<B128> next(2 * t.size());
    for (size_t x = 0; x < t.size(); ++x) {
      next[x] = t[x] * (r[i] + B128::one());
      next[x + t.size()] = t[x] * r[i];
    }
    t = std::move(next);
  }
  return t;
}

// A run of `values` repeated `count` times from `origin`, 0 elsewhere.
B128 segment_at(const Segment& s, std::span<const B128> eq) {
  B128 sum;
  // A segment whose value list does not match its stride counts as zero everywhere.
  if (s.stride == 0 || s.values.size() != s.stride) return sum;
  for (uint64_t k = 0; k < s.count; ++k)
    for (uint64_t j = 0; j < s.stride; ++j) {
      // With origin 0 and stride 4, k = 2 and j = 1 give row 9. Rows past the table's end are
      // skipped.
      const uint64_t row = s.origin + k * s.stride + j;
      if (row < eq.size()) sum += eq[row] * to_internal(s.values[j]);
    }
  return sum;
}

bool is_substituted(const FixedColumn& f) { return f.shape.is_substituted(); }

}  // namespace

// The loop runs over a, so b must be at least as long.
B128 eq_at(std::span<const B128> a, std::span<const B128> b) {
  B128 e = B128::one();
  for (size_t i = 0; i < a.size(); ++i)
    e *= a[i] * b[i] + (a[i] + B128::one()) * (b[i] + B128::one());
  return e;
}

B128 eq_row_at(uint64_t row, std::span<const B128> r) {
  B128 e = B128::one();
  // Row 5 has bits 1, 0, 1 from the lowest up, giving r[0] * (r[1] + 1) * r[2]. This takes one
  // factor per variable instead of a whole table.
  for (size_t i = 0; i < r.size(); ++i) e *= ((row >> i) & 1) ? r[i] : r[i] + B128::one();
  return e;
}

B128 lagrange_at(std::span<const B128> values, B128 r) {
  B128 sum;
  for (size_t i = 0; i < values.size(); ++i) {
    // The nodes are the integers 0, 1, 2 and so on, read as canonical elements; being distinct,
    // they keep xi + xj nonzero for the inverse.
    const B128 xi = to_internal(B128(i, 0));
    B128 term = values[i];
    for (size_t j = 0; j < values.size(); ++j)
      if (j != i) {
        const B128 xj = to_internal(B128(j, 0));
        term = term * (r + xj) * inv(xi + xj);
      }
    sum += term;
  }
  return sum;
}

void absorb_vec(ReplayTranscript& t, std::string_view label, std::span<const B128> values) {
  t.u64(label, values.size());
  for (const B128& v : values) {
    uint8_t b[16];
    store_le(b, v.lo);
    store_le(b + 8, v.hi);
    t.raw(std::span<const uint8_t>(b, 16));
  }
}

// Gives nothing when the public input index is out of range. The value is canonical, so the caller
// converts it before use.
std::optional<B128> boundary_value(const BoundaryConstraint& b,
                                   std::span<const B128> public_inputs) {
  if (const auto* k = std::get_if<BoundaryTarget::Constant>(&b.target.target)) return k->value;
  const uint64_t index = std::get<BoundaryTarget::PublicInput>(b.target.target).index;
  if (index >= public_inputs.size()) return std::nullopt;
  return public_inputs[index];
}

B128 fixed_column_at(const FixedShape& shape, std::span<const B128> r) {
  const uint64_t n = r.size();
  if (shape.as<FixedShape::FirstRow>()) return eq_row_at(0, r);
  // This shape is 0 on the last row and 1 on the others, hence the added one.
  if (shape.as<FixedShape::LastRow>())
    return B128::one() + eq_row_at(n == 0 ? 0 : (uint64_t{1} << n) - 1, r);
  if (const auto* c = shape.as<FixedShape::Custom>()) {
    B128 e = B128::one();
    for (uint64_t i = 0; i < n; ++i) {
      // The bits pick out a single row, lowest first; bits missing from the list count as 0.
      const bool bit = i < c->bits.size() && c->bits[i];
      e *= bit ? r[i] : r[i] + B128::one();
    }
    return e;
  }
  // The shapes below need a sum over rows, so the full table of 2^n entries is built only once the
  // closed forms above have been ruled out.
  const std::vector<B128> eq = eq_table(r);
  B128 sum;
  if (const auto* p = shape.as<FixedShape::Periodic>()) {
    if (p->period == 0 || p->values.size() != p->period) return sum;
    for (uint64_t row = 0; row < eq.size(); ++row)
      sum += eq[row] * to_internal(p->values[row % p->period]);
  } else if (const auto* s = shape.as<FixedShape::Sparse>()) {
    for (const auto& [row, value] : s->pairs)
      if (row < eq.size()) sum += eq[row] * to_internal(value);
  } else if (const auto* d = shape.as<FixedShape::Dense>()) {
    for (uint64_t row = 0; row < eq.size() && row < d->values.size(); ++row)
      sum += eq[row] * to_internal(d->values[row]);
  } else if (const auto* cad = shape.as<FixedShape::Cadence>()) {
    sum = segment_at(*cad, eq);
  } else if (const auto* segs = shape.as<FixedShape::Segments>()) {
    for (const Segment& seg : segs->segments) sum += segment_at(seg, eq);
  }
  return sum;
}

// An index equal to the number of chiplets means the main table; a larger one makes at() throw.
// The view's ast points into program, which must outlive it. Width, number of variables, degree,
// blinds and bus challenges are not set here.
TableView table_statement_view(const Program& program, const Instance& instance, size_t t) {
  const bool main = t == program.chiplet_defs.size();
  const ChipletDef* def = main ? nullptr : &program.chiplet_defs.at(t);
  TableView v;
  v.ast = main ? &program.constraint_ast : &def->constraint_ast;
  v.boundaries = main ? program.boundary_constraints : def->boundary_constraints;
  v.fixed = main ? program.fixed_columns : def->fixed_columns;
  v.endpoints = main ? program.permutation_checks : def->permutation_checks;
  if (main) v.public_inputs = instance.public_inputs;
  v.virtual_width =
      main ? program.virtual_column_layout.size() : def->effective_virtual_layout().size();
  return v;
}

FinalValue table_final_value(const TableView& v, std::span<const B128> claimed,
                             std::span<const B128> h_evals, const TableChallenges& c) {
  const uint64_t w = v.width;
  // claimed holds the w current-row values followed by the w next-row values.
  if (claimed.size() != 2 * w) return {"claimed value count", {}};
  if (h_evals.size() != v.endpoints.size()) return {"h evaluation count", {}};
  // The current-row values the constraints read: pinned indicator columns are the verifier's.
  std::vector<B128> row(claimed.begin(), claimed.begin() + static_cast<ptrdiff_t>(w));
  for (const FixedColumn& f : v.fixed) {
    if (f.col_idx >= v.virtual_width) return {"fixed column index", {}};
    // The claimed value is replaced by the one computed from the shape, in the current row only;
    // next-row reads still use the claims.
    if (is_substituted(f)) row[f.col_idx] = fixed_column_at(f.shape, c.r);
  }
  for (const BoundaryConstraint& b : v.boundaries) {
    // With 3 variables row 7 passes and row 8 is refused. The test against 64 keeps the shift
    // defined.
    if (v.num_vars < 64 && b.row_idx >> v.num_vars != 0) return {"boundary row", {}};
    if (b.col_idx >= v.virtual_width) return {"boundary column", {}};
  }
  const std::vector<B128> roots = eval_ast_roots(*v.ast, [&](uint64_t col, bool next) {
    return to_canonical(next ? claimed[w + col] : row[col]);
  });
  B128 expected, a = B128::one();
  for (const B128& root : roots) {
    expected += a * to_internal(root);
    a *= c.alpha;
  }
  // The zerocheck factor covers just the constraint roots, so it is applied before the boundary
  // terms, which bring their own row factor.
  expected *= eq_at(c.z, c.r);
  for (const BoundaryConstraint& b : v.boundaries) {
    const std::optional<B128> value = boundary_value(b, v.public_inputs);
    if (!value) return {"boundary public input", {}};
    expected += a * eq_row_at(b.row_idx, c.r) * (row[b.col_idx] + to_internal(*value));
    a *= c.alpha;
  }
  for (uint64_t j = 0; j < v.blinds; ++j) {
    // Blind columns sit right after the virtual ones, and each adds its current-row and next-row
    // claims.
    expected += a * (claimed[v.virtual_width + j] + claimed[w + v.virtual_width + j]);
    a *= c.alpha;
  }
  if (!v.endpoints.empty()) {
    // The running power a is passed on, so the bus terms continue where the blinds stopped.
    const LogUpTableView view{v.endpoints, v.plans, row,     h_evals, c.r,    eq_at(c.z, c.r),
                              a,           c.alpha, v.gamma, v.beta,  v.r_bus};
    expected += logup_terms_at_point(view);
  }
  return {{}, expected};
}

// Returns "ok" or a name for the first mismatch, after which the transcript stays partly advanced.
// c.z and c.r are appended to, so they should start empty.
std::string replay_table(ReplayTranscript& t, const TableView& v, const TableRecords& p,
                         TableChallenges& c) {
  if (p.claims.size() != v.endpoints.size()) return "LogUp claim count";
  for (size_t j = 0; j < p.claims.size(); ++j)
    if (p.claims[j].bus_id != v.endpoints[j].bus_id) return "LogUp claim bus id";
  replay_logup_claims(t, p.claims);
  c.alpha = t.challenge("alpha");
  for (uint64_t i = 0; i < v.num_vars; ++i) c.z.push_back(t.challenge("r_zerocheck"));
  if (p.sumcheck->round_polys.size() != v.num_vars) return "round count";
  B128 first = B128::one();
  // The claims start after the powers used by the other terms: with 3 roots, 1 boundary and no
  // blinds, the first claim is weighted by alpha^4 and the second by alpha^5.
  const uint64_t powers = v.ast->roots.size() + v.boundaries.size() + v.blinds;
  for (uint64_t i = 0; i < powers; ++i) first *= c.alpha;
  B128 u, a_claim = first;
  for (const NamedValue& claim : p.claims) {
    u += a_claim * to_internal(claim.value);
    a_claim *= c.alpha;
  }
  for (const auto& stored : p.sumcheck->round_polys) {
    if (stored.size() != v.degree) return "round length";
    // The proof leaves out the value at 0. It follows from the rule that the values at 0 and 1 add
    // up to u, stored[0] being the value at 1. With degree 3, the 3 stored values become 4, at
    // nodes 0 to 3.
    std::vector<B128> full{to_canonical(u + to_internal(stored[0]))};
    full.insert(full.end(), stored.begin(), stored.end());
    absorb_vec(t, "round_poly", full);
    c.r.push_back(t.challenge("challenge_r"));
    // Converted only after absorbing, because the transcript takes the canonical form while the
    // interpolation works on internal values.
    for (B128& e : full) e = to_internal(e);
    u = lagrange_at(full, c.r.back());
  }
  if (to_internal(p.sumcheck->final_value) != u) return "round chaining";
  t.element("final_val", p.sumcheck->final_value);
  if (p.h_evals.size() != v.endpoints.size()) return "h evaluation count";
  for (size_t j = 0; j < p.h_evals.size(); ++j)
    if (p.h_evals[j].bus_id != v.endpoints[j].bus_id) return "h evaluation bus id";
  replay_logup_h_evals(t, p.h_evals);
  const uint64_t w = v.width;
  if (p.claimed.size() != 2 * w) return "claimed value count";
  for (const B128& e : p.claimed) t.element("claimed_val", to_canonical(e));
  // For a masked table "ok" covers the transcript records and the round chaining; the comparisons
  // below are not made.
  if (v.masked) return "ok";

  // Each h evaluation is the claim of its endpoint's h unit, the last current-row claims in
  // endpoint order, which the batched evaluation binds to the committed h column.
  const uint64_t k = v.endpoints.size();
  if (k > w) return "claimed value count";
  // With w = 10 and k = 2, the h evaluations are compared with claims 8 and 9.
  for (uint64_t j = 0; j < k; ++j)
    if (to_internal(p.h_evals[j].value) != p.claimed[w - k + j]) return "h evaluation";
  for (const FixedColumn& f : v.fixed) {
    if (f.col_idx >= v.virtual_width) return "fixed column index";
    // Here the claim itself must equal the shape's value for each fixed column, including those
    // that table_final_value does not substitute.
    if (p.claimed[f.col_idx] != fixed_column_at(f.shape, c.r)) return "fixed column value";
  }
  std::vector<B128> h;
  for (const NamedValue& e : p.h_evals) h.push_back(to_internal(e.value));
  const FinalValue expected = table_final_value(v, p.claimed, h, c);
  if (!expected.error.empty()) return expected.error;
  // u is what the rounds reduced the bus claims to, so this equality ties them to the constraints
  // at the point c.r.
  if (expected.value != u) return "final value";
  return "ok";
}

}  // namespace zintra::test
