/*
 * Runs a sumcheck by brute force and makes random problems to run it on. Sources are first
 * expanded to dense tables; each round then evaluates the terms at small integer points, folds the
 * tables at the challenge and goes on with half the rows. The generators put column data in a
 * Storage that must outlive the problem, and they add eq terms before balancing, since the
 * balancing term is computed from the terms present at that moment.
 */
#include "support/sumcheck_reference.h"

#include <algorithm>
#include <cstring>

#include "field/basis.h"
#include "field/canonical.h"
#include "multilinear/poly_variant.h"

namespace zintra::sumcheck_ref {
namespace {

// Round point i by its definition: the integer i as canonical coordinates.
B128 point(uint64_t i) { return to_internal(B128(i, 0)); }

// Value of one term on the row pair (2x, 2x + 1) with the lowest variable set to `at`. In
// characteristic 2 the line through a and b is a + at (a + b), which gives a at zero and b at one.
B128 term_at(const std::vector<std::vector<B128>>& tables, const SumcheckTerm& t, uint64_t x,
             B128 at) {
  B128 p = t.coeff;
  for (uint64_t f : t.source_indices) {
    const B128 a = tables[f][2 * x];
    const B128 b = tables[f][2 * x + 1];
    p = p * (a + at * (a + b));
  }
  return p;
}

const ColumnType TYPES[6] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                             ColumnType::B32, ColumnType::B64, ColumnType::B128};
// Widths that bit sources are taken from. The order matters: packed_problem makes its columns in
// this order and takes index 3 as the B64 one.
const ColumnType PACKED[4] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};

// Random elements of type t, count of them; returns the data address.
const void* column(Rng& rng, ColumnType t, uint64_t count, Storage& st) {
  // B128 data is stored as elements, not raw bytes, so that it has the alignment the type needs.
  if (t == ColumnType::B128) {
    auto& v = st.elements.emplace_back(count);
    for (B128& e : v) e = rng.b128();
    return v.data();
  }
  const uint64_t bytes = column_type_bytes(t) * count;
  auto& v = st.bytes.emplace_back(bytes + 8);
  for (auto& b : v) b = static_cast<uint8_t>(rng.next());
  // A Bit cell fills a whole byte and may hold only 0 or 1.
  if (t == ColumnType::Bit)
    for (auto& b : v) b &= 1;
  return v.data();
}

// One of twelve equally likely source kinds over 2^n rows. Many lengths are drawn as rows or twice
// that, so sources longer than the table occur too.
PolyVariant random_source(Rng& rng, uint64_t n, Storage& st) {
  const uint64_t rows = uint64_t{1} << n;
  const ColumnType t = TYPES[rng.below(6)];
  const ColumnType w = PACKED[rng.below(4)];
  switch (rng.below(12)) {
    case 0: {
      auto& v = st.elements.emplace_back(rows << rng.below(2));
      for (B128& e : v) e = rng.b128();
      return PolyVariant::Values(v);
    }
    case 1: {
      auto& v = st.elements.emplace_back(rows << rng.below(2));
      for (B128& e : v) e = rng.b128();
      return PolyVariant::ValuesNextRow(v);
    }
    case 2: {
      // One time in three the column gets 0 to 4 cells beyond the rows.
      const uint64_t count = rows + (rng.below(3) == 0 ? rng.below(5) : 0);
      return PolyVariant::Column(t, column(rng, t, count, st), count);
    }
    case 3: {
      const uint64_t count = rows << rng.below(2);
      return PolyVariant::ColumnNextRow(t, column(rng, t, count, st), count);
    }
    case 4:
      return PolyVariant::ExpandBit(w, rng.below(8 * column_type_bytes(w)),
                                    column(rng, w, rows, st), rows);
    case 5: {
      const uint64_t count = rows << rng.below(2);
      return PolyVariant::ExpandBitNextRow(w, rng.below(8 * column_type_bytes(w)),
                                           column(rng, w, count, st), count);
    }
    case 6: {
      // The data may be shorter or longer than the table, from 1 to rows + 3 cells; the indices
      // stay below its count, so each one names a real cell.
      const uint64_t count = 1 + rng.below(rows + 3);
      const void* data = column(rng, t, count, st);
      auto& idx = st.words.emplace_back(rows);
      for (auto& i : idx) i = rng.below(count);
      return PolyVariant::Gathered(t, data, count, idx);
    }
    case 7: {
      // Positions run past the end of the data, which reads as zero.
      const uint64_t count = 1 + rng.below(rows + 2);
      return PolyVariant::Strided(t, rng.below(3), rng.below(4), rows, column(rng, t, count, st),
                                  count);
    }
    case 8: {
      const uint64_t count = rows << rng.below(2);
      // Amounts reach 3 count - 1, so rotations by more than a full turn occur.
      return PolyVariant::Rotated(t, rng.below(3 * count), column(rng, t, count, st), count);
    }
    case 9: {
      std::vector<std::span<const uint8_t>> cols;
      // k may be 0, an XOR of no columns.
      const uint64_t k = rng.below(4);
      for (uint64_t i = 0; i < k; ++i)
        cols.emplace_back(static_cast<const uint8_t*>(column(rng, ColumnType::Bit, rows, st)),
                          rows);
      return PolyVariant::BitXor(std::move(cols));
    }
    case 10:
      return PolyVariant::LastRowAdjust(n + rng.below(2), B128::one());
    default: {
      // The point has 0 to n + 1 coordinates, so it can be shorter or longer than the number of
      // variables.
      std::vector<B128> p(rng.below(n + 2));
      for (B128& e : p) e = rng.b128();
      return PolyVariant::ScaledEq(rng.b128(), std::move(p));
    }
  }
}

}  // namespace

// Tables are filled in index order and a combination reads the finished tables of the sources it
// names, so it may name only sources with a lower index. A combination of nothing is zero on every
// row.
std::vector<std::vector<B128>> dense_sources(const SumcheckProblem& problem) {
  const uint64_t rows = uint64_t{1} << problem.num_vars;
  std::vector<std::vector<B128>> tables(problem.sources.size());
  for (size_t f = 0; f < problem.sources.size(); ++f) {
    const PolyVariant& s = problem.sources[f];
    tables[f].resize(rows);
    for (uint64_t r = 0; r < rows; ++r) {
      if (s.tag == PolyVariant::TAG_LINEAR_COMBINATION) {
        B128 acc;
        for (size_t i = 0; i < s.combination_indices.size(); ++i)
          acc += s.coefficients[i] * tables[s.combination_indices[i]][r];
        tables[f][r] = acc;
      } else if (s.tag >= 15 && s.tag <= 20 && s.offset + r * s.stride >= s.count) {
        tables[f][r] = B128::zero();  // the engine reads strided positions past the data as 0
      } else {
        tables[f][r] = s.value_at(r);
      }
    }
  }
  return tables;
}

// Fixes the lowest variable at r and halves the table: 8 entries become 4, entry 1 coming from old
// entries 2 and 3.
std::vector<B128> fold_table(std::span<const B128> t, B128 r) {
  std::vector<B128> out(t.size() / 2);
  for (size_t x = 0; x < out.size(); ++x) out[x] = t[2 * x] + r * (t[2 * x] + t[2 * x + 1]);
  return out;
}

// Sums the entries weighted by eq(x, at). Bit k of x picks at[k] when set and at[k] + 1, which is
// 1 - at[k] here, when clear: with two coordinates, entry 2 has weight (at[0] + 1) at[1]. Folding
// at at[0], then at[1] and so on gives the same value.
B128 multilinear_eval(std::span<const B128> table, std::span<const B128> at) {
  B128 acc;
  for (size_t x = 0; x < table.size(); ++x) {
    B128 w = B128::one();
    for (size_t k = 0; k < at.size(); ++k) w = w * (((x >> k) & 1) ? at[k] : at[k] + B128::one());
    acc += w * table[x];
  }
  return acc;
}

// All tables must have the same length, as the first one sets the number of row pairs. Without
// tables the values are all zero.
std::vector<B128> round_values(const std::vector<std::vector<B128>>& tables,
                               const std::vector<SumcheckTerm>& terms, size_t count) {
  std::vector<B128> out(count);
  const uint64_t half = tables.empty() ? 0 : tables[0].size() / 2;
  for (size_t i = 0; i < count; ++i) {
    const B128 at = point(i);
    for (uint64_t x = 0; x < half; ++x)
      for (const SumcheckTerm& t : terms) out[i] += term_at(tables, t, x, at);
  }
  return out;
}

std::vector<B128> composite_rows(const std::vector<std::vector<B128>>& tables,
                                 const std::vector<SumcheckTerm>& terms) {
  const size_t rows = tables.empty() ? 0 : tables[0].size();
  std::vector<B128> out(rows);
  for (size_t r = 0; r < rows; ++r)
    for (const SumcheckTerm& t : terms) {
      // A term without factors adds its bare coefficient to every row, which balance_zerocheck
      // relies on for terms that were eq alone.
      B128 p = t.coeff;
      for (uint64_t f : t.source_indices) p = p * tables[f][r];
      out[r] += p;
    }
  return out;
}

// Needs at least num_vars challenges. A round polynomial's degree is at most the largest factor
// count, so degree + 1 points determine it: three factors give points 0 to 3.
ReferenceRun run_reference(const SumcheckProblem& problem, std::span<const B128> challenges) {
  size_t degree = 1;
  for (const SumcheckTerm& t : problem.terms) degree = std::max(degree, t.source_indices.size());
  std::vector<std::vector<B128>> tables = dense_sources(problem);
  ReferenceRun run;
  for (uint64_t k = 0; k < problem.num_vars; ++k) {
    // The round is recorded before the fold, because it is a polynomial in the variable that the
    // challenge then fixes.
    run.rounds.push_back(round_values(tables, problem.terms, degree + 1));
    for (auto& t : tables) t = fold_table(t, challenges[k]);
  }
  // After num_vars folds each table is down to one entry, 16 to 1 in four rounds for num_vars = 4.
  for (const auto& t : tables) run.final_evals.push_back(t[0]);
  const std::vector<B128> c = composite_rows(tables, problem.terms);
  run.final_value = c.empty() ? B128::zero() : c[0];
  return run;
}

// With C the sum of the eq terms without their eq factor, w = C / scale makes C + scale w = 0 on
// each row, as equal values cancel in characteristic 2. eq_source must be set, and an eq term
// added later would upset the balance.
void balance_zerocheck(SumcheckProblem& p, Rng& rng, Storage& st) {
  const uint64_t eq = p.eq_source.value();
  std::vector<SumcheckTerm> stripped;
  // Only terms with eq as their last factor count, so callers must put it last.
  for (const SumcheckTerm& t : p.terms)
    if (!t.source_indices.empty() && t.source_indices.back() == eq) {
      stripped.push_back(t);
      stripped.back().source_indices.pop_back();
    }
  const std::vector<B128> c = composite_rows(dense_sources(p), stripped);
  const B128 scale = rng.b128();
  auto& w = st.elements.emplace_back(c.size());
  const B128 scale_inv = inv(scale);
  for (size_t r = 0; r < c.size(); ++r) w[r] = c[r] * scale_inv;
  p.sources.push_back(PolyVariant::Values(w));
  p.terms.push_back({scale, {p.sources.size() - 1, eq}});
}

SumcheckProblem packed_problem(Rng& rng, const PackedOptions& o, Storage& st) {
  SumcheckProblem p;
  p.num_vars = o.num_vars;
  p.delayed_rounds = o.delayed_rounds;
  const uint64_t rows = uint64_t{1} << o.num_vars;
  // One column per width; every bit source of a column borrows it (shared) or a copy of it.
  struct Packed {
    ColumnType type;
    uint64_t count;
    const uint8_t* data;
  };
  std::vector<Packed> cols;
  for (ColumnType t : PACKED) {
    const uint64_t count = rows << rng.below(2);
    cols.push_back({t, count, static_cast<const uint8_t*>(column(rng, t, count, st))});
  }
  // Copying draws nothing from rng, so both settings of `shared` see the same random sequence. The
  // deque keeps the addresses of earlier copies fixed.
  auto borrow = [&](const Packed& c) -> const void* {
    if (o.shared) return c.data;
    const size_t bytes = column_type_bytes(c.type) * c.count;
    return st.bytes.emplace_back(c.data, c.data + bytes).data();
  };
  auto add_bit = [&](const Packed& c, uint64_t bit, bool next_row) {
    p.sources.push_back(next_row ? PolyVariant::ExpandBitNextRow(c.type, bit, borrow(c), c.count)
                                 : PolyVariant::ExpandBit(c.type, bit, borrow(c), c.count));
  };
  if (o.full_b64) {
    // All 64 bits of the B64 column in a shuffled order, then a repeat of one of them.
    uint64_t order[64];
    for (uint64_t b = 0; b < 64; ++b) order[b] = b;
    // A Fisher-Yates shuffle, so each bit occurs once; with the repeat below, 65 sources read the
    // B64 column.
    for (uint64_t b = 63; b > 0; --b) std::swap(order[b], order[rng.below(b + 1)]);
    for (uint64_t b : order) add_bit(cols[3], b, false);
    add_bit(cols[3], order[rng.below(64)], false);
  }
  for (const Packed& c : cols) {
    const uint64_t width = 8 * column_type_bytes(c.type);
    for (bool next_row : {false, true}) {
      const uint64_t k = 2 + rng.below(6);
      uint64_t last = rng.below(width);
      for (uint64_t i = 0; i < k; ++i) {
        // The second bit repeats the first, and about one in four later ones repeat too.
        if (i != 1 && rng.below(4) != 0) last = rng.below(width);
        add_bit(c, last, next_row);
      }
    }
  }
  const size_t bit_sources = p.sources.size();
  // The point has num_vars coordinates or one more.
  std::vector<B128> point(o.num_vars + rng.below(2));
  for (B128& e : point) e = rng.b128();
  p.sources.push_back(PolyVariant::ScaledEq(rng.b128(), std::move(point)));
  const uint64_t eq = p.sources.size() - 1;
  p.eq_source = eq;
  auto& v = st.elements.emplace_back(rows);
  for (B128& e : v) e = rng.b128();
  p.sources.push_back(PolyVariant::Values(v));
  const uint64_t values = p.sources.size() - 1;
  // Every bit source is named: eq terms of one to three factors, and a few other terms.
  for (uint64_t f = 0; f < bit_sources; ++f) {
    SumcheckTerm t{rng.b128(), {f}};
    for (uint64_t extra = rng.below(3); extra > 0; --extra)
      t.source_indices.push_back(rng.below(4) == 0 ? values : rng.below(bit_sources));
    // eq goes last so that balance_zerocheck counts the term; with it a term has two to four
    // factors.
    t.source_indices.push_back(eq);
    p.terms.push_back(std::move(t));
  }
  balance_zerocheck(p, rng, st);
  // These terms end with the value list, not eq, so they stay outside the vanishing composite.
  for (uint64_t extra = rng.below(3); extra > 0; --extra)
    p.terms.push_back({rng.b128(), {rng.below(bit_sources), values}});
  return p;
}

// With `eq` set there must be at least one term, since the eq source enters the problem only
// through add_term. `max_degree` must be at least 1 wherever terms without eq are drawn.
SumcheckProblem random_problem(Rng& rng, const RandomOptions& o, Storage& st) {
  SumcheckProblem p;
  p.num_vars = o.num_vars;
  const uint64_t n = o.num_vars;
  std::vector<PolyVariant> pool;
  // Terms draw from just eight sources, so the same source often recurs across terms and within
  // one.
  for (int i = 0; i < 8; ++i) pool.push_back(random_source(rng, n, st));

  auto factors = [&](size_t count) {
    std::vector<PolyVariant> f;
    for (size_t i = 0; i < count; ++i) f.push_back(pool[rng.below(pool.size())]);
    return f;
  };
  // Terms that name combinations are written straight into the lists, as the constraint
  // lowering does; combinations name earlier sources, possibly other combinations.
  auto add_combination = [&]() {
    // Takes up to three sources already in the problem and is appended after them, which keeps the
    // index order dense_sources needs.
    PolyVariant combination = PolyVariant::LinearCombination({}, {});
    const uint64_t k = rng.below(4);
    for (uint64_t i = 0; i < k && !p.sources.empty(); ++i) {
      combination.combination_indices.push_back(rng.below(p.sources.size()));
      combination.coefficients.push_back(rng.b128());
    }
    p.sources.push_back(std::move(combination));
    return p.sources.size() - 1;
  };

  const size_t eq_len = o.eq ? 1 : 0;
  // Room left for other factors once eq has its place: 3 for a max_degree of 4.
  const size_t max_f = o.max_degree > eq_len ? o.max_degree - eq_len : 0;
  std::vector<TermGroup> groups;
  if (o.eq) {
    std::vector<B128> point(n + rng.below(3));
    for (B128& e : point) e = rng.b128();
    const PolyVariant eq_src = PolyVariant::ScaledEq(rng.b128(), std::move(point));
    const size_t eq_terms = o.terms;
    B128 gamma = B128::one();
    for (size_t t = 0; t < eq_terms; ++t) {
      // The first term always opens a group and later ones do so about one time in three. Groups
      // are half-open and adjoin: with five terms and openings at 0 and 3 they are [0, 3) and [3,
      // 5).
      if (o.groups && (t == 0 || rng.below(3) == 0)) {
        if (!groups.empty()) groups.back().end = t;
        gamma = t == 0 ? B128::one() : rng.b128();
        groups.push_back({t, t, gamma});
      }
      // Some terms carry exactly their group's coefficient.
      const B128 coeff = rng.below(4) == 0 ? gamma : gamma * rng.b128();
      // When eq takes the whole degree, the one factor drawn is dropped again and the term is eq
      // alone.
      std::vector<PolyVariant> f = factors(1 + rng.below(max_f ? max_f : 1));
      if (max_f == 0) f.clear();
      f.push_back(eq_src);
      p.add_term(coeff, std::move(f));
      // Two factors are required so that the replaced first one is never the eq factor at the end.
      if (rng.below(4) == 0 && p.terms.back().source_indices.size() >= 2) {
        p.terms.back().source_indices[0] = add_combination();
      }
    }
    if (!groups.empty()) groups.back().end = eq_terms;
    // add_term takes sources by value, so the index of eq has to be found by comparing scale and
    // point.
    for (size_t i = 0; i < p.sources.size(); ++i)
      if (p.sources[i].tag == PolyVariant::TAG_SCALED_EQ && p.sources[i].scale == eq_src.scale &&
          p.sources[i].point == eq_src.point)
        p.eq_source = i;
    balance_zerocheck(p, rng, st);
    // The groups end at eq_terms, so the balancing term just appended lies outside all of them.
    p.term_groups = groups;
  }
  // Without eq these are all the terms of the problem; with it, at most two.
  const size_t others = o.eq ? (o.other_terms ? rng.below(3) : 0) : o.terms;
  for (size_t t = 0; t < others; ++t) {
    std::vector<PolyVariant> f = factors(1 + rng.below(o.max_degree));
    p.add_term(rng.below(4) == 0 ? B128::one() : rng.b128(), std::move(f));
    if (rng.below(3) == 0) p.terms.back().source_indices.back() = add_combination();
  }
  return p;
}

}  // namespace zintra::sumcheck_ref
