// The example's witness satisfies its program row by row (verify_example_test.cc proves and
// verifies it); the host witness copies other tests hand to the C entry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "field/basis.h"
#include "field/column_element.h"
#include "testkit/bundle_builder.h"
#include "testkit/example_program.h"
#include "testkit/host_witness.h"
#include "zintra.h"

namespace zintra {
namespace {

// The witness satisfies the program row by row, read through the library's own lift and
// multiplication (the example computes its products bit by bit in the B32 polynomial basis).
TEST(ExampleProgram, WitnessSatisfiesEveryConstraint) {
  const test::ExampleProgram p = test::example_program();
  ASSERT_EQ(p.witness.size(), 4u);
  const uint8_t types[] = {0, 3, 3, 0};
  const void* data[] = {p.s.data(), p.x.data(), p.y.data(), p.last.data()};
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(p.witness[c].col_type, types[c]) << c;
    EXPECT_EQ(p.witness[c].num_rows, test::EXAMPLE_ROWS) << c;
    EXPECT_EQ(p.witness[c].data, data[c]) << c;
  }
  EXPECT_EQ(apply_basis_rows(INTERNAL_TO_CANONICAL_32, p.x[0]), test::EXAMPLE_X0);
  const uint64_t last = test::EXAMPLE_ROWS - 1;
  size_t ones = 0;
  for (uint64_t i = 0; i < test::EXAMPLE_ROWS; ++i) {
    ASSERT_LE(p.s[i], 1) << i;
    ones += p.s[i];
    EXPECT_EQ(p.last[i], i == last ? 0 : 1) << i;
    if (i == last) continue;
    ASSERT_EQ(lift_b32(p.x[i + 1]), lift_b32(p.x[i]) * lift_b32(p.y[i]) + lift_bit(p.s[i])) << i;
  }
  // Both step kinds occur, and x does not collapse to a constant.
  EXPECT_GT(ones, test::EXAMPLE_ROWS / 4);
  EXPECT_LT(ones, 3 * test::EXAMPLE_ROWS / 4);
  EXPECT_NE(p.x[last], p.x[last - 1]);
}

// Each column gets its own buffer aligned to the widest element, holding the column's bytes.
TEST(HostWitness, AlignedCopiesOfEveryColumn) {
  test::TraceDesc trace;
  trace.num_rows = 4;
  trace.columns = std::vector<test::TraceColumnDesc>{test::counting_column(5, 4, 7),
                                                     test::counting_column(0, 4),
                                                     test::counting_column(3, 4, 100)};
  const test::HostWitness witness(trace);
  ASSERT_EQ(witness.num_columns(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const ZintraWitnessColumn& c = witness.columns()[i];
    const test::Bytes& want = *(*trace.columns)[i].data;
    EXPECT_EQ(c.col_type, *(*trace.columns)[i].col_type);
    EXPECT_EQ(c.num_rows, 4u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.data) % 8, 0u);
    EXPECT_EQ(std::memcmp(c.data, want.data(), want.size()), 0) << "column " << i;
  }
}

}  // namespace
}  // namespace zintra
