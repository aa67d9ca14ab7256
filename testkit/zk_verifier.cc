#include "testkit/zk_verifier.h"

#include <algorithm>
#include <map>

#include "field/basis.h"
#include "field/dual_basis.h"
#include "multilinear/eq_table.h"
#include "pcs/code_params.h"
#include "testkit/ast_eval.h"
#include "testkit/logup_replay.h"
#include "testkit/outer_verifier.h"

namespace zintra::test {
namespace {

constexpr uint64_t RING_WIRES = 127;

OuterWire pad(uint64_t entry) { return {false, 0, entry}; }
OuterWire product(uint64_t wire, uint8_t component) { return {true, component, wire}; }

B128 power(B128 x, uint64_t n) {
  B128 p = B128::one();
  for (uint64_t i = 0; i < n; ++i) p *= x;
  return p;
}

B128 squarings(B128 x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) x = x * x;
  return x;
}

// The internal image of canonical basis element l.
B128 canonical_bit(uint64_t l) {
  return to_internal(l < 64 ? B128(uint64_t{1} << l, 0) : B128(0, uint64_t{1} << (l - 64)));
}

// The final claim of a sumcheck as a linear form: the initial terms scaled by the product of
// L_0 over every challenge, then per round the terms of its pad entries (the value at 0 follows
// from the sum rule, so the first entry also carries L_0). Round polynomials of degree `a` sent
// at the points 1 .. a; L_j the Lagrange basis over the points 0 .. a.
void chain_rounds(std::vector<OuterAffineTerm>& terms,
                  std::span<const std::vector<uint64_t>> round_entries,
                  std::span<const B128> challenges, uint64_t a) {
  std::vector<std::vector<B128>> basis;
  for (const B128& r : challenges) {
    std::vector<B128> row;
    for (uint64_t j = 0; j <= a; ++j) {
      std::vector<B128> unit(a + 1);
      unit[j] = B128::one();
      row.push_back(lagrange_at(unit, r));
    }
    basis.push_back(std::move(row));
  }
  std::vector<B128> suffix(challenges.size() + 1, B128::one());
  for (size_t k = challenges.size(); k-- > 0;) suffix[k] = suffix[k + 1] * basis[k][0];
  for (OuterAffineTerm& term : terms) term.coeff *= suffix[0];
  for (size_t i = 0; i < round_entries.size() && i < challenges.size(); ++i) {
    const std::vector<uint64_t>& w = round_entries[i];
    terms.push_back({pad(w[0]), suffix[i + 1] * basis[i][0]});
    for (size_t j = 0; j < w.size(); ++j)
      terms.push_back({pad(w[j]), suffix[i + 1] * basis[i][j + 1]});
  }
}

// The rows of one table, its product wires numbered from `first_wire`.
class TableRows {
 public:
  TableRows(const MaskedTable& t, const BusReplay& buses, std::span<const B128> m,
            uint64_t claims_at, uint64_t rounds_at, uint64_t h_at, uint64_t claimed_at,
            uint64_t first_wire)
      : t_(t),
        buses_(buses),
        m_(m),
        logup_at_(claims_at),
        rounds_at_(rounds_at),
        h_at_(h_at),
        base_(claimed_at),
        d_(first_wire),
        q_(t.claimed.size() / 2) {}

  std::string form(std::vector<OuterAffineRow>& out) {
    const ConstraintAst& ast = *t_.ast;
    number_muls();
    if (muls_.size() != t_.site.mul_nodes) return "the table's Mul count differs from its AST";
    const uint64_t w = t_.site.num_columns, l = muls_.size(), k = t_.endpoints.size();
    for (const FixedColumn& f : t_.fixed)
      if (f.col_idx >= w) return "fixed column out of the trace width";
    for (const BoundaryConstraint& b : t_.boundaries)
      if (b.col_idx >= w || (t_.site.num_vars < 64 && b.row_idx >> t_.site.num_vars != 0))
        return "boundary constraint out of the table";
    const std::span<const B128> r = t_.challenges.r;
    const B128 alpha = t_.challenges.alpha, eq = eq_at(t_.challenges.z, r);

    // Mul row pairs: each operand against the a or b of its product wire.
    for (uint64_t i = 0; i < l; ++i) {
      const auto* mul = ast.nodes[muls_[i]].as<AstNode::Mul>();
      const std::pair<uint32_t, uint8_t> operands[] = {{mul->left, 0}, {mul->right, 1}};
      for (const auto& [operand, component] : operands) {
        OuterAffineRow row;
        row.terms.push_back({product(d_ + i, component), B128::one()});
        const std::pair<uint32_t, B128> start{operand, B128::one()};
        expand({&start, 1}, row);
        out.push_back(std::move(row));
      }
    }

    // The zerocheck row: the true final claim, as the masked rounds give it, equals the batched
    // constraints at r on the true claimed values.
    OuterAffineRow zc;
    std::vector<std::pair<uint32_t, B128>> roots;
    B128 pi = B128::one();
    for (const uint32_t root : ast.roots) {
      roots.push_back({root, eq * pi});
      pi *= alpha;
    }
    expand(roots, zc);
    zc.constant += to_internal(t_.sumcheck->final_value);
    std::vector<OuterAffineTerm> chained;
    B128 c = power(alpha, ast.roots.size() + t_.boundaries.size() + t_.site.blind_units);
    for (uint64_t j = 0; j < t_.claims.size(); ++j) {
      chained.push_back({pad(logup_at_ + j), c});
      c *= alpha;
    }
    std::vector<std::vector<uint64_t>> rounds;
    for (uint64_t i = 0; i < t_.site.num_vars; ++i) {
      rounds.emplace_back();
      for (uint64_t j = 0; j < t_.site.degree; ++j)
        rounds.back().push_back(rounds_at_ + i * t_.site.degree + j);
    }
    chain_rounds(chained, rounds, r, t_.site.degree);
    zc.terms.insert(zc.terms.end(), chained.begin(), chained.end());
    for (const BoundaryConstraint& b : t_.boundaries) {
      const B128 weight = eq_row_at(b.row_idx, r) * pi;
      const std::optional<B128> value = boundary_value(b, t_.public_inputs);
      if (!value) return "boundary public input";
      term(zc, claim(b.col_idx), weight);
      zc.constant += weight * to_internal(*value);
      pi *= alpha;
    }
    for (uint64_t j = 0; j < t_.site.blind_units; ++j) {
      term(zc, claim(w + j), pi);
      term(zc, claim(w + q_ + j), pi);
      pi *= alpha;
    }
    for (uint64_t j = 0; j < k; ++j) {
      const PermutationCheck& e = t_.endpoints[j];
      const B128 f = lookup_factor(e), qe = pi * eq;
      term(zc, h_at_ + j, qe * buses_.bus_gamma + pi * f);
      zc.terms.push_back({product(d_ + l + j, 2), qe});
      if (e.spec.selector)
        term(zc, claim(*e.spec.selector), qe);
      else
        zc.constant += qe;
      if (e.spec.recv_selector) term(zc, claim(*e.spec.recv_selector), qe);
      pi *= alpha;
    }
    out.push_back(std::move(zc));

    // Bus rows A (the h evaluation) and B (the key without gamma) of every endpoint.
    std::vector<B128> current(m_.begin() + static_cast<ptrdiff_t>(base_),
                              m_.begin() + static_cast<ptrdiff_t>(base_ + q_));
    const LogUpTableView view{
        t_.endpoints, t_.plans,         current,         {},           r, eq, B128::one(),
        alpha,        buses_.bus_gamma, buses_.bus_beta, &buses_.r_bus};
    for (uint64_t j = 0; j < k; ++j) {
      OuterAffineRow a;
      a.terms.push_back({product(d_ + l + j, 0), B128::one()});
      term(a, h_at_ + j, B128::one());
      out.push_back(std::move(a));
      OuterAffineRow b;
      B128 beta = B128::one();
      auto column = [&](uint64_t col) {
        b.terms.push_back({pad(claim(col)), beta});
        beta *= buses_.bus_beta;
      };
      for (const BusSource& s : t_.endpoints[j].spec.sources) {
        if (const auto* col = s.source.as<SourceKind::Column>())
          column(col->col);
        else if (const auto* phase = s.source.as<SourceKind::PhaseColumn>())
          column(phase->col);
        else if (const auto* cols = s.source.as<SourceKind::Columns>())
          for (const uint64_t i : cols->cols) column(i);
        else
          beta *= buses_.bus_beta;
      }
      b.terms.push_back({product(d_ + l + j, 1), B128::one()});
      b.constant = endpoint_key_at(view, j);  // the masked columns and the public sources
      out.push_back(std::move(b));
    }
    // Fixed rows: the claim of a pinned column is its shape's value at r.
    for (const FixedColumn& f : t_.fixed) {
      OuterAffineRow row;
      term(row, claim(f.col_idx), B128::one());
      row.constant += fixed_column_at(f.shape, r);
      out.push_back(std::move(row));
    }
    // Bus rows C: the h evaluation is also the claim of the endpoint's h column.
    for (uint64_t j = 0; j < k; ++j) {
      OuterAffineRow row;
      term(row, h_at_ + j, B128::one());
      term(row, claim(q_ - k + j), B128::one());
      out.push_back(std::move(row));
    }
    return {};
  }

  uint64_t wires() const { return muls_.size() + t_.endpoints.size(); }

 private:
  uint64_t claim(uint64_t k) const { return base_ + k; }

  // coefficient x pad entry e: the pad part on the left, x times the masked value on the right.
  void term(OuterAffineRow& row, uint64_t entry, B128 x) const {
    row.terms.push_back({pad(entry), x});
    row.constant += x * m_[entry];
  }

  B128 lookup_factor(const PermutationCheck& e) const {
    if (e.spec.kind != BusKind::Lookup) return B128::one();
    const std::vector<B128>& rho = buses_.r_bus.at(e.bus_id);
    const std::span<const B128> r = t_.challenges.r;
    B128 f = B128::one();
    for (size_t i = 0; i < rho.size(); ++i)
      f *= i < r.size() ? rho[i] * r[i] + (rho[i] + B128::one()) * (r[i] + B128::one())
                        : rho[i] + B128::one();
    return f;
  }

  // The Mul nodes the roots reach, numbered in arena order.
  void number_muls() {
    muls_ = reached_mul_nodes(*t_.ast);
    for (size_t k = 0; k < muls_.size(); ++k) mul_number_[muls_[k]] = k;
  }

  // Adds the linear form of the weighted nodes: a column read is a claim's pad entry (its
  // masked value goes to the constant), a constant goes to the constant, a product is the c of
  // its product wire. Parents pass their weight to their children, highest node first.
  void expand(std::span<const std::pair<uint32_t, B128>> weighted, OuterAffineRow& row) const {
    const ConstraintAst& ast = *t_.ast;
    std::map<uint32_t, B128> pending;
    for (const auto& [node, x] : weighted) pending[node] += x;
    while (!pending.empty()) {
      const auto last = std::prev(pending.end());
      const uint32_t i = last->first;
      const B128 x = last->second;
      pending.erase(last);
      const AstNode& n = ast.nodes.at(i);
      if (const auto* col = n.as<AstNode::Column>()) {
        term(row, claim(col->col_index + (col->next_row ? q_ : 0)), x);
      } else if (const auto* k = n.as<AstNode::Const>()) {
        row.constant += x * to_internal(k->value);
      } else if (const auto* a = n.as<AstNode::Add>()) {
        pending[a->left] += x;
        pending[a->right] += x;
      } else if (const auto* s = n.as<AstNode::Sum>()) {
        for (const uint32_t child : s->children) pending[child] += x;
      } else if (const auto* s = n.as<AstNode::Scale>()) {
        pending[s->child] += x * to_internal(s->scalar);
      } else {
        row.terms.push_back({product(d_ + mul_number_.at(i), 2), x});
      }
    }
  }

  const MaskedTable& t_;
  const BusReplay& buses_;
  std::span<const B128> m_;
  uint64_t logup_at_, rounds_at_, h_at_, base_, d_, q_;
  std::vector<uint32_t> muls_;
  std::map<uint32_t, uint64_t> mul_number_;
};

}  // namespace

FormedRows form_outer_rows(const ZkStatementView& v) {
  FormedRows out;
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    out.rows.clear();
    return out;
  };
  // Every masked scalar at its pad entry, in the order the proof consumed the pad.
  struct Entries {
    uint64_t claims, rounds, h, claimed;
  };
  std::vector<B128> m;
  std::vector<Entries> at;
  for (const MaskedTable& t : v.tables) {
    Entries e{m.size(), 0, 0, 0};
    for (const NamedValue& c : t.claims) m.push_back(to_internal(c.value));
    e.rounds = m.size();
    for (const std::vector<B128>& round : t.sumcheck->round_polys)
      for (const B128& x : round) m.push_back(to_internal(x));
    e.h = m.size();
    for (const NamedValue& h : t.h_evals) m.push_back(to_internal(h.value));
    e.claimed = m.size();
    m.insert(m.end(), t.claimed.begin(), t.claimed.end());
    at.push_back(e);
    const MaskingSite& s = t.site;
    const uint64_t q = s.num_columns + s.bus_endpoints + s.blind_units +
                       (s.blind_units > 0 && s.has_packed_units ? 128 : 0);
    if (t.claimed.size() != 2 * q) return fail("eval claim count does not match the table shape");
  }
  const uint64_t p0 = m.size();
  for (const std::vector<B128>& round : v.eval_sumcheck->round_polys)
    for (const B128& x : round) m.push_back(to_internal(x));
  if (m.size() != v.pad_entries) return fail("masked scalars do not fill the pad");

  uint64_t wires = 0;
  for (size_t i = 0; i < v.tables.size(); ++i) {
    TableRows rows(v.tables[i], *v.buses, m, at[i].claims, at[i].rounds, at[i].h, at[i].claimed,
                   wires);
    if (std::string e = rows.form(out.rows); !e.empty()) return fail(e);
    wires += rows.wires();
  }

  // The evaluation-claim row: every claim with the weight the batched evaluation gave it,
  // chained through the pooled rounds, equals the published final value plus the value the
  // masters give. Packed claims enter through the ring chain.
  const EvalReplay& ev = *v.eval;
  OuterAffineRow eval_row;
  // The packed claims: pad entry, unit weight x and canonical bit b; kappa = x e_b.
  struct PackedClaim {
    uint64_t entry;
    B128 x;
    uint64_t bit;
  };
  std::vector<PackedClaim> packed;
  for (size_t i = 0; i < v.tables.size(); ++i) {
    const SlotLayout& l = *v.tables[i].layout;
    const uint64_t gap =
        l.slot_num_vars() > l.table_num_vars ? l.slot_num_vars() - l.table_num_vars : 0;
    if (gap > ev.rho.size()) return fail("fewer block challenges than a table packs");
    const B128 tail = power(ev.eta, l.pool_positions);
    uint64_t entry = at[i].claimed;
    for (const B128 factor : {B128::one(), tail}) {
      for (uint64_t u = 0; u < l.plan.units.size(); ++u) {
        const B128 x = power(ev.eta, l.first_position + l.unit_position[u]) *
                       eq_row_at(l.unit_member[u], std::span(ev.rho).first(gap)) * factor;
        for (uint64_t b = 0; b < l.plan.units[u].width; ++b, ++entry) {
          if (l.plan.units[u].unit_class == UnitClass::Packed)
            packed.push_back({entry, x, b});
          else
            eval_row.terms.push_back({pad(entry), x});
        }
      }
    }
    if (entry != at[i].claimed + v.tables[i].claimed.size())
      return fail("one pad entry per eval claim is required");
  }
  std::vector<B128> frobenius;
  if (!packed.empty()) {
    frobenius = dual_frobenius_sums(eq_table_canonical(to_canonical_vec(ev.rmix)));
    for (const PackedClaim& p : packed)
      eval_row.terms.push_back({pad(p.entry), p.x * canonical_bit(p.bit) * frobenius[0]});
    eval_row.terms.push_back({product(wires, 2), B128::one()});
  }
  std::vector<std::vector<uint64_t>> pooled;
  for (uint64_t i = 0; i < v.eval_sumcheck->round_polys.size(); ++i)
    pooled.push_back({p0 + 2 * i, p0 + 2 * i + 1});
  chain_rounds(eval_row.terms, pooled, ev.point, 2);
  eval_row.constant = to_internal(v.eval_sumcheck->final_value) + v.eval_final;
  out.rows.push_back(std::move(eval_row));

  // The ring chain: h_i = h_(i-1)^2 + l_i over 127 squaring wires, triple 127 - i holding h_i.
  // Squaring is multiplicative: (F x e_b)^(2^m) = (F x)^(2^m) e_b^(2^m), the first factor shared
  // by the claims of one unit, the second by every claim of bit b.
  if (!packed.empty()) {
    std::vector<std::vector<B128>> bits_at(RING_WIRES, std::vector<B128>(128));
    for (uint64_t b = 0; b < 128; ++b) {
      B128 e = canonical_bit(b);
      for (uint64_t m = 1; m <= RING_WIRES; ++m) {
        e = e * e;
        bits_at[RING_WIRES - m][b] = e;  // e_b^(2^(127 - k)) at k = 127 - m
      }
    }
    for (uint64_t k = 0; k < RING_WIRES; ++k) {
      OuterAffineRow a;
      a.terms.push_back({product(wires + k, 0), B128::one()});
      if (k + 1 < RING_WIRES) a.terms.push_back({product(wires + k + 1, 2), B128::one()});
      B128 last_x, shared;
      for (size_t i = 0; i < packed.size(); ++i) {
        const PackedClaim& p = packed[i];
        if (i == 0 || p.x != last_x) {
          last_x = p.x;
          shared = squarings(frobenius[k + 1] * p.x, RING_WIRES - k);
        }
        a.terms.push_back({pad(p.entry), shared * bits_at[k][p.bit]});
      }
      out.rows.push_back(std::move(a));
      OuterAffineRow b;
      b.terms.push_back({product(wires + k, 1), B128::one()});
      b.terms.push_back({product(wires + k, 0), B128::one()});
      out.rows.push_back(std::move(b));
    }
    wires += RING_WIRES;
  }
  if (wires != v.product_wires) return fail("product wires do not match the statement");

  // Balance rows: per bus id, in byte order, the true LogUp claims sum to zero.
  std::map<std::string, OuterAffineRow> balance;  // std::string compares as unsigned bytes
  for (size_t i = 0; i < v.tables.size(); ++i)
    for (uint64_t j = 0; j < v.tables[i].claims.size(); ++j) {
      OuterAffineRow& row = balance[v.tables[i].claims[j].bus_id];
      row.terms.push_back({pad(at[i].claims + j), B128::one()});
      row.constant += m[at[i].claims + j];
    }
  for (auto& [id, row] : balance) out.rows.push_back(std::move(row));
  return out;
}

std::string check_outer_statement(ReplayTranscript& t, const ZkStatementView& view,
                                  const Config& config, const Digest& pad_root,
                                  const OuterRecord& outer) {
  const Result<OuterCodeShape> code =
      outer_code_shape(config.code_params(), view.pad_entries, view.product_wires, 128);
  if (!code.ok()) return "outer code: " + code.error().message();
  const Result<OuterMatrixShape> matrix =
      outer_matrix_shape(code.value(), view.pad_entries, view.product_wires);
  if (!matrix.ok()) return "outer code: " + matrix.error().message();
  const FormedRows rows = form_outer_rows(view);
  if (!rows.error.empty()) return "outer statement: " + rows.error;
  t.bytes("aux_root", outer.aux_root);
  OuterPublic pub;
  pub.message_len = code->message_len;
  pub.domain_len = code->domain_len;
  pub.outer_queries = code->outer_queries;
  pub.row_capacity = matrix->row_capacity;
  pub.entry_rows = matrix->entry_rows;
  pub.aux_rows = matrix->aux_rows;
  pub.pad_root = pad_root;
  pub.rows = rows.rows;
  if (std::string fault = check_outer_proof(t, pub, outer); !fault.empty())
    return "outer proof: " + fault;
  return "ok";
}

}  // namespace zintra::test
