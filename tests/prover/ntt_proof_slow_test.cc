// An NTT chiplet table proven end to end: the honest registered q = 8380417 table with its
// k = 4 MAC (1,024 rows) gives the same proof bytes with the built-in kernel, direct rounds
// included, as with the generic evaluator alone.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "chiplets/ntt/ntt_chiplet.h"
#include "chiplets/ntt/ntt_kernel.h"
#include "core/parallel.h"
#include "driver/proof_writer.h"
#include "prover/prove_instance.h"
#include "prover/statements.h"
#include "support/counting_registry.h"
#include "testkit/forwarding_kernel.h"
#include "testkit/ntt_tables.h"

namespace zintra {
namespace {

TEST(NttProofSlowTest, ProofBytesEqualWithAndWithoutTheKernel) {
  const NttParams& params = NTT_REGISTERED_PARAMS[1];
  const NttChiplet& chip = test::honest_ntt_chiplet(1);
  prover_test::Statement s(1, 3);
  ColumnTrace t = test::ntt_column_trace(chip, test::honest_ntt_trace(1));
  ASSERT_EQ(t.num_columns(), chip.def.column_layout.size());
  for (size_t c = 0; c < t.num_columns(); ++c)
    ASSERT_EQ(t.column(c).col_type(), chip.def.column_layout[c]) << c;
  s.program.chiplet_defs.push_back(chip.def);
  s.witness.chiplets.push_back(std::move(t));
  const KernelRegistry builtins = KernelRegistry::with_builtins();
  ASSERT_NE(builtins.kernel_builder_for(chip.def), nullptr);
  // The counted kernel also counts its direct rounds: the committed table takes rounds 0 and 1.
  int built = 0;
  std::atomic<int> direct_rounds{0};
  const KernelRegistry counting = test::counting_registry(
      chip.def,
      [&](const SourceColumnMap& columns, std::span<const B128> alphas,
          std::span<const uint64_t> offsets) -> std::unique_ptr<ChipletKernel> {
        std::unique_ptr<ChipletKernel> k = ntt_kernel_builder(params, columns, alphas, offsets);
        if (!k) return nullptr;
        return std::make_unique<test::ForwardingKernel>(std::move(k), true, direct_rounds);
      },
      built);
  const KernelRegistry empty;
  const std::array<uint8_t, 32> seed{24};
  std::vector<std::vector<uint8_t>> bytes;
  // No other table exchanges coefficients on "coef": the bus does not balance, so the
  // statement is proven unchecked.
  for (const KernelRegistry* r : {&builtins, &counting, &empty}) {
    run_in_pool([&] {
      const Result<Proof> p =
          prove_instance_with_kernels(s.program, s.instance, s.witness, Transcript(), s.config,
                                      seed, {}, *r, WitnessChecks::Off);
      ASSERT_TRUE(p.ok()) << p.error().message();
      const ProofBytes b = write_proof(p.value());
      bytes.emplace_back(b.bytes().begin(), b.bytes().end());
    });
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(direct_rounds.load(), 2);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], bytes[1]);
  EXPECT_EQ(bytes[0], bytes[2]);
}

}  // namespace
}  // namespace zintra
