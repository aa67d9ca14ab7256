// A modexp chiplet table proven end to end: the built-in kernel is built for the table and the
// proof bytes are the same with it as with the generic evaluator alone.
#include <gtest/gtest.h>

#include "chiplets/modexp/modexp_chiplet.h"
#include "chiplets/modexp/modexp_kernel.h"
#include "field/basis.h"
#include "prover/statements.h"
#include "support/counting_registry.h"
#include "support/modexp_rows.h"
#include "support/proof_bytes.h"
#include "testkit/modexp_witness.h"

namespace zintra {
namespace {

using prover_test::Statement;

TEST(ModexpProofTest, ProofBytesEqualWithAndWithoutTheKernel) {
  test_support::Rng rng(25);
  const ModexpChiplet& chiplet = test::modexp_chiplet();
  const test::ModexpWitness w(test::random_modulus(rng), test::random_base(rng), chiplet.layout,
                              test::modexp_powers());
  ColumnTrace trace = test::modexp_trace(w, *chiplet.def.virtual_expander);
  // The trace gives back the witness's rows through the chiplet's expander.
  const Result<std::vector<PolyVariant>> sources =
      chiplet.def.virtual_expander->expand(trace.columns());
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources.value().size(), MODEXP_VIRTUAL_COLUMNS);
  for (uint64_t r : {0u, 31u, 543u, 1023u}) {
    const std::vector<B128> row = w.row(r);
    for (uint64_t c = 0; c < MODEXP_VIRTUAL_COLUMNS; ++c) {
      ASSERT_EQ(to_canonical(sources.value()[c].value_at(r)), row[c]) << r << " " << c;
    }
  }

  Statement s(1, 3);
  s.program.chiplet_defs.push_back(*modexp_chiplet_factory());
  s.witness.chiplets.push_back(std::move(trace));
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  ASSERT_NE(builtins.kernel_builder_for(s.program.chiplet_defs[0]), nullptr);
  int built = 0;
  const KernelRegistry counting =
      test::counting_registry(s.program.chiplet_defs[0], modexp_kernel_builder, built);
  const KernelRegistry empty;
  const std::array<uint8_t, 32> seed{25};
  std::vector<std::vector<uint8_t>> bytes;
  // No table requests the chiplet's service: its bus does not balance, so the statement is
  // proven unchecked.
  for (const KernelRegistry* r : {&builtins, &counting, &empty}) {
    bytes.push_back(test::proof_bytes_with(s.program, s.instance, s.witness, s.config, seed, *r,
                                           "modexp", {}, WitnessChecks::Off));
  }
  EXPECT_EQ(built, 1);
  ASSERT_FALSE(bytes[0].empty());
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
}

}  // namespace
}  // namespace zintra
