#include "prover/witness_scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/cancel.h"
#include "field/basis.h"
#include "support/ast_builder.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

constexpr uint64_t ROWS = 4096;

// Columns u, v = u u and z = 0 over 4,096 rows; roots u u + v and z.
struct Table {
  std::vector<B128> u, v, z;
  ConstraintAst ast;

  Table() : u(ROWS), v(ROWS), z(ROWS) {
    test_support::Rng rng(3);
    for (uint64_t i = 0; i < ROWS; ++i) {
      u[i] = rng.b128();
      v[i] = u[i] * u[i];
    }
    test::AstBuilder b;
    b.root(b.add(b.mul(b.col(0), b.col(0)), b.col(1)));
    b.root(b.col(2));
    ast = b.ast;
  }
  std::vector<PolyVariant> sources() const {
    return {PolyVariant::Values(u), PolyVariant::Values(v), PolyVariant::Values(z)};
  }
};

std::optional<RootFailure> scan(const Table& t, uint64_t limit, CancelFlag cancel = {}) {
  const std::vector<PolyVariant> sources = t.sources();
  Result<std::optional<RootFailure>> r = first_failing_root(t.ast, sources, limit, cancel);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::nullopt;
}

// Failures past the first wave of blocks: the lowest row is found on every pool, with the
// first root failing there; rows from the limit on are not read.
TEST(WitnessScan, TheFirstFailingRowAndRootOnEveryPool) {
  Table t;
  EXPECT_FALSE(scan(t, ROWS).has_value());
  t.z[3000] = B128::one();
  t.v[3500] += B128::one();
  test_support::for_each_pool_size([&](size_t) {
    const std::optional<RootFailure> f = scan(t, ROWS);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->row, 3000u);
    EXPECT_EQ(f->root, 1u);
    EXPECT_FALSE(scan(t, 3000).has_value());
  });
  t.v[3000] += B128::one();
  EXPECT_EQ(scan(t, ROWS)->root, 0u);
}

TEST(WitnessScan, ACancelStopsTheRowScan) {
  Table t;
  t.z[ROWS - 1] = B128::one();
  const std::vector<PolyVariant> sources = t.sources();
  with_pool_threads(1, [&] {
    CancelCountdown never(UINT64_MAX);
    ASSERT_TRUE(first_failing_root(t.ast, sources, ROWS, never.flag()).ok());
    EXPECT_GT(never.polls(), 1u);  // one per block of rows
    CancelCountdown second(2);
    const Result<std::optional<RootFailure>> r =
        first_failing_root(t.ast, sources, ROWS, second.flag());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_cancellation(r.error()));
  });
}

// The failing boundary of the lowest row, the first in the list on a tie.
TEST(WitnessScan, TheFailingBoundaryOfTheLowestRow) {
  const Table t;
  const std::vector<PolyVariant> sources = t.sources();
  const B128 public_input = to_canonical(t.u[9]);
  const auto boundary = [](uint64_t col, uint64_t row, B128 canonical) {
    return BoundaryConstraint{col, row, {BoundaryTarget::Constant{canonical}}};
  };
  std::vector<BoundaryConstraint> list = {boundary(0, 7, to_canonical(t.u[7])),
                                          {0, 9, {BoundaryTarget::PublicInput{0}}}};
  EXPECT_FALSE(first_failing_boundary(list, sources, {&public_input, 1}).has_value());
  list.push_back(boundary(1, 8, B128::one()));
  list.push_back(boundary(2, 5, B128::one()));
  list.push_back(boundary(1, 5, B128::one()));
  EXPECT_EQ(first_failing_boundary(list, sources, {&public_input, 1}), 3u);
}

}  // namespace
}  // namespace zintra
