#include "driver/prove_bundle.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/block_cache.h"
#include "core/wiping.h"
#include "testkit/bundle_builder.h"

namespace zintra {
namespace {

// What the stand-in prover saw of the large blocks it took during the call.
struct Seen {
  const void* first = nullptr;
  const void* second = nullptr;
  size_t kept_between = 0;
};
Seen g_seen;

// Takes a large block, releases it, and takes a like one again, as a proof's phases do.
Result<Proof> block_taking_prover(const Program&, const Instance&, const WitnessSet&, Transcript,
                                  const Config&, const std::array<uint8_t, 32>&, CancelFlag) {
  const size_t count = mapped_wiped_block_bytes() / sizeof(uint64_t);
  {
    WipedArray<uint64_t> a = make_wiped_array<uint64_t>(count);
    a[0] = 1;
    g_seen.first = a.get();
  }
  g_seen.kept_between = block_cache_counts().kept_blocks;
  WipedArray<uint64_t> b = make_wiped_array<uint64_t>(count);
  g_seen.second = b.get();
  Proof p;
  p.chiplet_heights = {8};
  return p;
}

// A large block released during a call serves the call's next like request; when the call
// returns, nothing is kept for the next one.
TEST(ProveBundle, ACallReusesItsLargeBlocksAndKeepsNoneAfterwards) {
  if (mapped_wiped_block_bytes() == 0) GTEST_SKIP() << "wiped blocks stay on the heap here";
  const test::Bytes bundle = test::build_bundle(test::rich_bundle(8));
  std::vector<uint32_t> col0 = {0, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> col1 = {1, 1, 1, 1, 1, 1, 1, 0};
  std::vector<uint32_t> chiplet_col = col0;
  const std::vector<ZintraWitnessColumn> main = {{3, 8, col0.data()}, {0, 8, col1.data()}};
  const std::vector<ZintraWitnessColumn> chiplet_cols = {{3, 8, chiplet_col.data()}};
  const std::vector<ZintraChipletWitness> chiplets = {{chiplet_cols.data(), 1, 8}};
  const std::string label = "test-label";
  const std::array<uint8_t, 32> seed{};

  set_prove_instance_for_testing(block_taking_prover);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    g_seen = Seen{};
    ProveOutcome out =
        prove_bundle(bundle, main, chiplets,
                     {reinterpret_cast<const uint8_t*>(label.data()), label.size()}, seed, {});
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(g_seen.kept_between, 1u);
    EXPECT_EQ(g_seen.second, g_seen.first);
    const BlockCacheCounts after = block_cache_counts();
    EXPECT_EQ(after.kept_blocks, 0u);
    EXPECT_EQ(after.kept_bytes, 0u);
    EXPECT_EQ(after.in_use_bytes, 0u);
  }
  set_prove_instance_for_testing(nullptr);
}

}  // namespace
}  // namespace zintra
