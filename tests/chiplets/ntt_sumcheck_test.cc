// The NTT kernel inside the zerocheck: with the registry's kernel selected, the engine gives
// the generic run's round polynomials, challenges, final evaluations and transcript, on value
// sources and on a packed bit area read through its direct rounds.
#include <gtest/gtest.h>

#include <vector>

#include "chiplets/ntt/ntt_chiplet.h"
#include "chiplets/registry.h"
#include "chiplets/selection.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "statement/lowering.h"
#include "support/ntt_tables.h"
#include "support/random.h"
#include "sumcheck/prove_checks.h"
#include "testkit/bundle_builder.h"
#include "testkit/chiplet_desc.h"

namespace zintra {
namespace {

TEST(NttSumcheckTest, KernelRunEqualsTheGenericEngine) {
  const KernelRegistry registry = KernelRegistry::with_builtins();
  for (size_t set = 0; set < 4; ++set) {
    const NttParams& p = NTT_REGISTERED_PARAMS[set];
    std::optional<NttChiplet> chip = NttChiplet::build(p, p.k);
    ASSERT_TRUE(chip.has_value()) << set;
    // 64 rows of random values in every virtual column: the kernel must give the generic
    // values whatever the witness holds.
    constexpr uint64_t rows = 64;
    test_support::Rng rng(800 + set);
    std::vector<std::vector<B128>> columns(chip->layout.virtual_width());
    for (std::vector<B128>& c : columns) c = rng.b128s(rows);
    std::vector<PolyVariant> sources;
    for (const std::vector<B128>& c : columns) sources.push_back(PolyVariant::Values(c));
    const EqSpec eq{rng.b128(), rng.b128s(6)};
    Result<CompiledConstraints> compiled =
        compile_constraints(chip->def.constraint_ast, sources, eq, rng.b128());
    ASSERT_TRUE(compiled.ok()) << set;
    const CompiledConstraints& c = compiled.value();
    auto kernels = [&] {
      return select_chiplet_table_kernels(registry, chip->def, chip->def.constraint_ast,
                                          c.column_sources, c.root_coefficients,
                                          c.root_term_offsets);
    };
    ASSERT_EQ(kernels().size(), 1u) << set;
    const auto plain = sumcheck_test::run_in(1, c.problem);
    for (size_t threads : {1, 4}) {
      const auto with = sumcheck_test::run_in(threads, c.problem, kernels);
      sumcheck_test::expect_same(plain.first, with.first);
      EXPECT_EQ(plain.second, with.second) << set << ", " << threads << " threads";
    }
  }
}

// Corrupted 64-row tables of both primes over B32 words take rounds 0 and 1 directly; over
// B64 words the kernel stays on the block path.
TEST(NttSumcheckTest, PackedTablesGiveTheGenericProof) {
  struct Case {
    size_t set;
    test::NttPacking packing;
    int direct_rounds;
  };
  for (const Case& c : {Case{0, test::NttPacking::B32, 2}, Case{1, test::NttPacking::B32, 2},
                        Case{1, test::NttPacking::B64, 0}}) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " direct rounds " << c.direct_rounds);
    const auto t = test::ntt_table(c.set, test::NttRows::Corrupted, 64, c.packing, 900 + c.set);
    test::expect_ntt_kernel_run_matches(test::honest_ntt_chiplet(c.set).def, *t,
                                        c.direct_rounds);
  }
}

// A table of another schedule (q = 3329, a forward and an inverse step) written into a bundle
// and decoded: its definition still selects the registered kernel, which gives the generic
// proof on a corrupted 64-row table, rounds 0 and 1 direct.
TEST(NttSumcheckTest, ADecodedTableOfAnotherScheduleSelectsTheKernel) {
  test::BundleDesc desc;
  desc.inline_chiplets =
      std::vector<test::ChipletDefDesc>{test::describe_chiplet(test::honest_ntt_chiplet(0).def)};
  const test::Bytes bytes = test::build_bundle(desc);
  const AlignedBundle aligned(bytes);
  ASSERT_TRUE(verify_bundle(aligned.bytes()).ok());
  Result<DecodedBundle> decoded = decode_bundle(aligned.bytes());
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const ChipletDef& def = decoded.value().program.inline_chiplets.at(0);
  const auto t = test::ntt_table(0, test::NttRows::Corrupted, 64, test::NttPacking::B32, 960);
  test::expect_ntt_kernel_run_matches(def, *t, 2);
}

}  // namespace
}  // namespace zintra
