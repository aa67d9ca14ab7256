#include "sumcheck/pooled_products.h"

#include <cstring>

#include "core/abort.h"
#include "core/parallel.h"
#include "core/wiping.h"
#include "field/b128x4.h"
#include "field/basis.h"
#include "sumcheck/interpolation.h"
#include "sumcheck/lane_row.h"

namespace zintra {
namespace {

// Rows of four entries per block of the four-lane path, and at most and at least per parallel
// chunk.
constexpr size_t BLOCK_ROWS = 32;
constexpr size_t CHUNK_ROWS = 1024;
constexpr size_t MIN_CHUNK_ROWS = 4 * BLOCK_ROWS;
// Folds applied on the fly to the borrowed vectors before the values are written out.
constexpr size_t LAZY_FOLDS = 2;
// Rounds over fewer entries (after their folds) run entry by entry.
constexpr uint64_t LANE_MIN_ENTRIES = 4 * BLOCK_ROWS;

// Rows per chunk of a round over `rows` rows: CHUNK_ROWS, halved on a pool until every worker
// has a few chunks (the sums are XORs, the same in any chunking).
size_t chunk_rows(size_t rows) {
  const size_t wanted = 4 * pool_threads();
  size_t c = CHUNK_ROWS;
  while (c > MIN_CHUNK_ROWS && rows / c < wanted) c /= 2;
  return c;
}

// Per term: sum a0 b0, sum a1 b1, sum (a0 + a1)(b0 + b1), internal basis.
using TermSums = WipedVector<B128>;

TermSums add_sums(TermSums a, const TermSums& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// out row i, lane j = p[2k] + r (p[2k] + p[2k + 1]) with k = 4i + j: `rows` rows folded from
// 8 * rows entries. `even` and `step` are scratch of `rows` rows; rb holds BLOCK_ROWS rows of
// r in every lane.
void fold_rows(const B128* p, size_t rows, const B128x4* rb, B128x4* even, B128x4* step,
               B128x4* out) {
  for (size_t i = 0; i < rows; ++i, p += 8) {
    even[i] = {{p[0], p[2], p[4], p[6]}};
    step[i] = {{p[0] + p[1], p[2] + p[3], p[4] + p[5], p[6] + p[7]}};
  }
  for (size_t i = 0; i < rows; i += BLOCK_ROWS)
    mul4_n(out + i, step + i, rb, rows - i < BLOCK_ROWS ? rows - i : BLOCK_ROWS);
  for (size_t i = 0; i < rows; ++i) out[i] += even[i];
}

// The value that 2^c entries from p fold to under the challenges r_0 .. r_(c-1), level by level.
B128 apply_folds(const B128* p, std::span<const B128> r) {
  B128 v[1 << LAZY_FOLDS];
  const uint64_t width = uint64_t{1} << r.size();
  std::memcpy(static_cast<void*>(v), p, width * sizeof(B128));
  for (size_t l = 0; l < r.size(); ++l)
    for (uint64_t i = 0; i < (width >> (l + 1)); ++i)
      v[i] = v[2 * i] + r[l] * (v[2 * i] + v[2 * i + 1]);
  return v[0];
}

}  // namespace

bool ProductRounds::fits(const SumcheckProblem& p) {
  if (p.eq_source || p.num_vars == 0 || p.num_vars >= 40 || p.min_degree > 2 || p.terms.empty())
    return false;
  const uint64_t rows = uint64_t{1} << p.num_vars;
  for (const PolyVariant& s : p.sources)
    if (s.tag != PolyVariant::TAG_VALUES || s.len() != rows) return false;
  for (const SumcheckTerm& t : p.terms) {
    if (t.source_indices.size() != 2) return false;
    for (uint64_t f : t.source_indices)
      if (f >= p.sources.size()) return false;
  }
  return true;
}

ProductRounds::ProductRounds(const SumcheckProblem& p, CancelFlag cancel) : cancel_(cancel) {
  check(fits(p), "product rounds built for a problem of another shape");
  len_ = uint64_t{1} << p.num_vars;
  first_ = len_ >> LAZY_FOLDS;
  for (const SumcheckTerm& t : p.terms)
    terms_.push_back({t.coeff, static_cast<uint32_t>(t.source_indices[0]),
                      static_cast<uint32_t>(t.source_indices[1])});
  for (const PolyVariant& s : p.sources)
    borrowed_.push_back(std::span<const B128>(s.elements<B128>(), s.len()));
  owned_.resize(p.sources.size());
}

std::span<const B128> ProductRounds::current(size_t f) const {
  if (!folded_) return borrowed_[f];
  return std::span<const B128>(owned_[f].get() + at_, len_);
}

void ProductRounds::fold(B128 r) {
  check(pending_.size() < LAZY_FOLDS && (len_ >> pending_.size()) >= 2,
        "product rounds folded past their variables");
  pending_.push_back(r);
}

WipedVector<B128> ProductRounds::fold_and_sum() {
  const size_t nsrc = borrowed_.size();
  const size_t folds = pending_.size();
  const uint64_t out_len = len_ >> folds;
  const bool write = folds == (folded_ ? 1u : LAZY_FOLDS);
  // Written values go to the part of the owned vector the current ones are not in.
  const uint64_t dest = folded_ && at_ == 0 ? first_ : 0;
  std::vector<const B128*> in(nsrc);
  std::vector<B128*> out(nsrc, nullptr);
  for (size_t f = 0; f < nsrc; ++f) {
    in[f] = current(f).data();
    if (!write) continue;
    if (!owned_[f]) {
      // Every entry is written before it is read, so the storage is left uninitialised (the
      // first writes, spread over the pool, touch its pages).
      const size_t entries = first_ + first_ / 2;
      owned_[f] = make_wiped_array<B128>(entries);
    }
    out[f] = owned_[f].get() + dest;
  }
  const size_t nterms = terms_.size();

  // Entry y of the folded values of source f.
  auto folded_at = [&](size_t f, uint64_t y) {
    return apply_folds(in[f] + (y << folds), pending_);
  };

  // Entry by entry: pairs [lo, hi) of the folded values.
  auto scalar = [&](uint64_t lo, uint64_t hi) {
    TermSums s(3 * nterms);
    WipedVector<B128> v0(nsrc), v1(nsrc);
    for (uint64_t x = lo; x < hi; ++x) {
      for (size_t f = 0; f < nsrc; ++f) {
        v0[f] = folded_at(f, 2 * x);
        v1[f] = folded_at(f, 2 * x + 1);
        if (write) {
          out[f][2 * x] = v0[f];
          out[f][2 * x + 1] = v1[f];
        }
      }
      for (size_t t = 0; t < nterms; ++t) {
        const Term& term = terms_[t];
        s[3 * t] += v0[term.a] * v0[term.b];
        s[3 * t + 1] += v1[term.a] * v1[term.b];
        s[3 * t + 2] += (v0[term.a] + v1[term.a]) * (v0[term.b] + v1[term.b]);
      }
    }
    return s;
  };

  // Four lanes: rows [lo, hi) of four folded entries, BLOCK_ROWS at a time. A row holds two
  // pairs, so the products' even lanes sum to a0 b0 and the odd lanes to a1 b1.
  auto lanes = [&](size_t lo, size_t hi) {
    constexpr size_t HALF = BLOCK_ROWS / 2;
    TermSums s(3 * nterms);
    if (cancel_.stop()) return s;
    const size_t level_rows = BLOCK_ROWS << (folds > 0 ? folds - 1 : 0);
    WipedVector<B128x4> scratch(nsrc * (BLOCK_ROWS + HALF) + 4 * level_rows +
                                LAZY_FOLDS * BLOCK_ROWS);
    B128x4* rows = scratch.data();             // per source, the block's folded rows
    B128x4* diffs = rows + nsrc * BLOCK_ROWS;  // per source, a0 + a1 of the block's pairs
    B128x4* even = diffs + nsrc * HALF;        // level_rows each
    B128x4* step = even + level_rows;
    B128x4* level[2] = {step + level_rows, step + 2 * level_rows};
    B128x4* rb = level[1] + level_rows;  // BLOCK_ROWS rows per pending challenge
    for (size_t l = 0; l < folds; ++l)
      for (size_t i = 0; i < BLOCK_ROWS; ++i)
        rb[l * BLOCK_ROWS + i] = B128x4::broadcast(pending_[l]);
    for (size_t b = lo; b < hi; b += BLOCK_ROWS) {
      for (size_t f = 0; f < nsrc; ++f) {
        B128x4* o = rows + f * BLOCK_ROWS;
        const B128* p = in[f] + (4 * b << folds);
        if (folds == 0) std::memcpy(static_cast<void*>(o), p, BLOCK_ROWS * sizeof(B128x4));
        // Level l folds the entries into (BLOCK_ROWS << (folds - l - 1)) rows, the last into o.
        for (size_t l = 0; l < folds; ++l) {
          const size_t out_rows = BLOCK_ROWS << (folds - l - 1);
          B128x4* dst = l + 1 == folds ? o : level[l & 1];
          fold_rows(p, out_rows, rb + l * BLOCK_ROWS, even, step, dst);
          p = dst->lane;
        }
        if (write) std::memcpy(static_cast<void*>(out[f] + 4 * b), o, BLOCK_ROWS * sizeof(B128x4));
        B128x4* d = diffs + f * HALF;
        for (size_t i = 0; i < HALF; ++i) {
          const B128x4& u = o[2 * i];
          const B128x4& w = o[2 * i + 1];
          d[i] = {{u.lane[0] + u.lane[1], u.lane[2] + u.lane[3], w.lane[0] + w.lane[1],
                   w.lane[2] + w.lane[3]}};
        }
      }
      for (size_t t = 0; t < nterms; ++t) {
        const Term& term = terms_[t];
        const B128x4 p = dot4_n(rows + term.a * BLOCK_ROWS, rows + term.b * BLOCK_ROWS, BLOCK_ROWS);
        s[3 * t] += p.lane[0] + p.lane[2];
        s[3 * t + 1] += p.lane[1] + p.lane[3];
        s[3 * t + 2] += lane_sum(dot4_n(diffs + term.a * HALF, diffs + term.b * HALF, HALF));
      }
    }
    return s;
  };

  TermSums sums =
      out_len < LANE_MIN_ENTRIES
          ? scalar(0, out_len / 2)
          : parallel_reduce(0, out_len / 4, chunk_rows(out_len / 4), TermSums(3 * nterms), lanes,
                            add_sums);
  if (write) {
    at_ = dest;
    len_ = out_len;
    folded_ = true;
    pending_.clear();
  }
  return sums;
}

WipedVector<B128> ProductRounds::round_poly(B128 u) {
  check((len_ >> pending_.size()) >= 2, "product rounds past their variables");
  const TermSums s = fold_and_sum();
  B128 v0, v1, c2;
  for (size_t t = 0; t < terms_.size(); ++t) {
    const B128 c = terms_[t].coeff;
    const bool one = c == B128::one();
    v0 += one ? s[3 * t] : c * s[3 * t];
    v1 += one ? s[3 * t + 1] : c * s[3 * t + 1];
    c2 += one ? s[3 * t + 2] : c * s[3 * t + 2];
  }
  // Later rounds take the value at 0 from the running claim, as the generic engine does.
  if (round_ > 0) v0 = u + v1;
  ++round_;
  // g(X) = v0 + X (v0 + v1 + c2) + X^2 c2 at the third round point.
  const B128 p = round_point(2);
  const B128 v2 = v0 + p * (v0 + v1) + (p * p + p) * c2;
  return {to_canonical(v0), to_canonical(v1), to_canonical(v2)};
}

WipedVector<B128> ProductRounds::final_evals() {
  check((len_ >> pending_.size()) == 1, "product rounds asked for finals before the last round");
  WipedVector<B128> out(borrowed_.size());
  for (size_t f = 0; f < out.size(); ++f) {
    out[f] = apply_folds(current(f).data(), pending_);
  }
  return out;
}

}  // namespace zintra
