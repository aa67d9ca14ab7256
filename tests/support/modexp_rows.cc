/*
 * Supplies the modexp tests with one shared chiplet, random operands and a direct evaluation of
 * the constraint roots on witness rows, with no sumcheck involved.
 */
#include "support/modexp_rows.h"

#include "field/basis.h"
#include "support/ast_eval.h"

namespace zintra::test {

// Built on first use and kept for the process; value() needs the build to have succeeded.
const ModexpChiplet& modexp_chiplet() {
  static const ModexpChiplet c = std::move(build_modexp_chiplet()).value();
  return c;
}

std::array<B128, 128> modexp_powers() {
  std::array<B128, 128> p;
  for (unsigned i = 0; i < 128; ++i) p[i] = to_canonical(modexp_chiplet().square_table[i]);
  return p;
}

BigNum random_modulus(test_support::Rng& rng) {
  BigNum n;
  for (uint32_t& l : n) l = static_cast<uint32_t>(rng.next());
  n[0] |= 1;
  n[63] |= 0x80000000u;
  return n;
}

BigNum random_base(test_support::Rng& rng) {
  BigNum b;
  for (uint32_t& l : b) l = static_cast<uint32_t>(rng.next());
  // This puts the base below 2^2047 and random_modulus returns at least 2^2047, so no comparison
  // or reduction is needed.
  b[63] &= 0x7fffffffu;
  return b;
}

std::optional<std::pair<uint64_t, uint64_t>> first_root_failure(const ModexpWitness& w,
                                                                uint64_t first, uint64_t end) {
  const ConstraintAst& ast = modexp_chiplet().def.constraint_ast;
  std::vector<B128> cur = w.row(first);
  for (uint64_t r = first; r < end; ++r) {
    std::vector<B128> next = w.row((r + 1) % MODEXP_ROWS);
    const std::vector<B128> roots =
        eval_ast_roots(ast, [&](uint64_t c, bool nx) { return nx ? next[c] : cur[c]; });
    for (uint64_t i = 0; i < roots.size(); ++i) {
      if (!roots[i].is_zero()) return std::pair{r, i};
    }
    // The next row becomes the current one, so each step fetches one row.
    cur = std::move(next);
  }
  return std::nullopt;
}

}  // namespace zintra::test
