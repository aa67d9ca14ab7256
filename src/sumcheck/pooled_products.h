// The pooled sumcheck's fast path for the tables it is built for: every term the product of
// two B128 value vectors. A round needs, per term (a, b), sum a0 b0, sum a1 b1 and
// sum (a0 + a1)(b0 + b1) over the row pairs, which give the degree-2 round polynomial; these
// are read four rows at a time straight from the vectors. The first folds are applied on the
// fly while the next rounds read the borrowed vectors, then written out once, and every later
// fold is done in the same pass as the next round's sums. The values equal those of the
// generic engine bit for bit, on any pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "sumcheck/problem.h"

namespace zintra {

class ProductRounds {
 public:
  // Whether the problem has this shape: no eq source, terms of exactly two factors, every
  // source a Values vector of 2^num_vars entries, at least one variable, degree 2.
  static bool fits(const SumcheckProblem& problem);

  // The problem must fit; its value vectors are borrowed until the folded values are written
  // out. round_poly polls `cancel` in runs of rows: once stopped() it has left its sums (and
  // the folds it applies) undone, and the rounds are of no further use.
  explicit ProductRounds(const SumcheckProblem& problem, CancelFlag cancel = {});
  bool stopped() const { return cancel_.stopped(); }

  // Values of the round polynomial at the round points 0, 1, 2 (canonical). u is the
  // running claim (internal); later rounds take the value at 0 from it.
  WipedVector<B128> round_poly(B128 u);

  // Binds challenge r (internal) to the lowest remaining variable; applied with the next
  // round's sums.
  void fold(B128 r);

  // Every source's value at the full challenge point, in source order (internal).
  WipedVector<B128> final_evals();

 private:
  struct Term {
    B128 coeff;
    uint32_t a = 0;
    uint32_t b = 0;
  };
  // Applies the pending folds to the current values (writing them out when they are due)
  // and returns per term (sum a0 b0, sum a1 b1, sum (a0 + a1)(b0 + b1)) over the pairs.
  WipedVector<B128> fold_and_sum();
  std::span<const B128> current(size_t f) const;

  std::vector<Term> terms_;
  std::vector<std::span<const B128>> borrowed_;
  // The first folds are applied on the fly to the borrowed vectors, and the values written
  // out once several are due: per source 2^(n-f) entries, then room for half as many, each
  // later fold writing into the part the current values are not in.
  // The folded values come from witness columns: their storage is wiped when released.
  std::vector<WipedArray<B128>> owned_;
  uint64_t first_ = 0;   // 2^(n-f), f the folds applied on the fly
  uint64_t at_ = 0;      // offset of the current values in every owned vector
  bool folded_ = false;  // the owned vectors hold the current values
  uint64_t len_ = 0;     // entries of the current values, before the pending folds
  uint64_t round_ = 0;
  std::vector<B128> pending_;  // challenges not yet applied
  CancelPoints cancel_;
};

}  // namespace zintra
