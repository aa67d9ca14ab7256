// An integer arithmetic chiplet table proven end to end: the proof bytes are the same with
// the built-in kernel as with the generic evaluator alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "chiplets/arith/arith_chiplet.h"
#include "chiplets/fingerprint.h"
#include "prover/statements.h"
#include "support/proof_bytes.h"
#include "testkit/int_arith_witness.h"

namespace zintra {
namespace {

using prover_test::Statement;

TEST(ArithProofTest, ProofBytesEqualWithAndWithoutTheKernel) {
  for (uint64_t n : {32u, 64u}) {
    SCOPED_TRACE(n);
    Statement s(1, 3);
    ChipletDef def = *arithmetic_chiplet_factory(n);
    const uint64_t rows = 16, ops = 13;
    std::get<FixedShape::Cadence>(def.fixed_columns[0].shape.shape).count = ops;
    test_support::Rng rng(n);
    std::vector<test::IntArithRow> list;
    for (uint64_t i = 0; i < ops; ++i)
      list.push_back(
          test::int_arith_row(n, static_cast<IntArithOp>(i % 6), rng.next(), rng.next()));
    const test::IntArithWitness w = test::int_arith_witness(n, list, rows);
    ColumnTrace t = ColumnTrace::create(4).value();
    for (const ColumnData& c : w.columns()) {
      ASSERT_TRUE(t.push_column(ColumnData::copy_of(c.col_type(), c.bytes())).ok());
    }
    s.program.chiplet_defs.push_back(def);
    s.witness.chiplets.push_back(std::move(t));
    const KernelRegistry builtins = KernelRegistry::with_builtins();
    ASSERT_NE(builtins.kernel_builder_for(def), nullptr);
    const std::array<uint8_t, 32> seed{7};
    std::vector<std::vector<uint8_t>> bytes;
    // No table requests the chiplet's operations: its bus does not balance, so the statement
    // is proven unchecked.
    for (const KernelRegistry* r :
         {&builtins, &builtins, static_cast<const KernelRegistry*>(nullptr)}) {
      const KernelRegistry empty;
      bytes.push_back(test::proof_bytes_with(s.program, s.instance, s.witness, s.config, seed,
                                             r ? *r : empty, "arith", {}, WitnessChecks::Off));
    }
    ASSERT_FALSE(bytes[0].empty());
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_EQ(bytes[0], bytes[2]);
  }
}

}  // namespace
}  // namespace zintra
