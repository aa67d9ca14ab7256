// Commitment leaves: Merkle builds, inner-node kernels and the AES blinding generator.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/in_pool.h"
#include "core/cpu.h"
#include "core/parallel.h"
#include "crypto/aes.h"
#include "crypto/mask_prg.h"
#include "pcs/merkle.h"
#include "pcs/merkle_lanes.h"

namespace zintra {
namespace {

// Times the hashing and random generation behind commitments: whole Merkle trees, their inner
// layers alone, the node-hashing kernels, and the AES generator with the blinds drawn from it.
// Inputs come from fixed seeds and are prepared before the timed loops. Tree and blind benchmarks
// run through in_pool, with 0 for the process-wide pool and 1 for a single thread; the node and
// fill benchmarks call their kernels directly. BM_MaskPrgFill changes the process-wide AES
// dispatch and has to restore it before returning.
std::vector<Digest> random_digests(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Digest> v(n);
  for (auto& d : v)
    for (auto& b : d) b = static_cast<uint8_t>(rng());
  return v;
}

void merkle_build(benchmark::State& state, size_t threads) {
  const auto leaves = random_digests(size_t{1} << state.range(0));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      // The tree is created and destroyed in each iteration, so allocation and release are part of
      // the measured time.
      MerkleTree t = MerkleTree::from_leaves(leaves);
      benchmark::DoNotOptimize(t.root());
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(leaves.size()));
}
void BM_MerkleBuild(benchmark::State& state) { merkle_build(state, 0); }
void BM_MerkleBuild1T(benchmark::State& state) { merkle_build(state, 1); }
BENCHMARK(BM_MerkleBuild)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MerkleBuild1T)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// build_layers alone on a tree whose memory is already faulted in: the hashing without the
// cost of zeroing fresh pages, which from_leaves pays once per tree.
void merkle_layers(benchmark::State& state, size_t threads) {
  // Built once outside the loop; each iteration then recomputes the layers in the same memory. The
  // item count is leaves, as in merkle_build, so the two rates compare directly.
  MerkleTree t = MerkleTree::from_leaves(random_digests(size_t{1} << state.range(0)));
  in_pool(state, threads, [&] {
    for (auto _ : state) {
      t.build_layers();
      benchmark::DoNotOptimize(t.root());
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.num_leaves()));
}
void BM_MerkleLayers(benchmark::State& state) { merkle_layers(state, 0); }
void BM_MerkleLayers1T(benchmark::State& state) { merkle_layers(state, 1); }
BENCHMARK(BM_MerkleLayers)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MerkleLayers1T)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Inner nodes per second, single thread, for each way of hashing them.
enum NodeKernel { ONE_HASHER, LANES_PORTABLE, LANES_DETECTED };
void BM_MerkleNodes(benchmark::State& state) {
  const size_t count = 1024;
  // Each node hashes two children, so 1,024 nodes read 2,048 digests.
  const auto children = random_digests(2 * count);
  std::vector<Digest> out(count);
  for (auto _ : state) {
    switch (state.range(0)) {
      case ONE_HASHER:
        merkle_lanes::hash_nodes_one_hasher(children.data(), count, out.data());
        break;
      case LANES_PORTABLE:
        merkle_lanes::hash_nodes_lanes(children.data(), count, out.data(),
                                       &merkle_lanes::final_blocks_portable);
        break;
      default:
        merkle_lanes::hash_nodes_lanes(children.data(), count, out.data(),
                                       merkle_lanes::final_blocks_dispatch.ops().final_blocks);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_MerkleNodes)
    ->ArgName("kernel")
    ->Arg(ONE_HASHER)
    ->Arg(LANES_PORTABLE)
    ->Arg(LANES_DETECTED);

// Counter blocks per second on one thread, per AES path (the detected path last).
void BM_MaskPrgFill(benchmark::State& state) {
  const auto paths = aes_dispatch.available();
  // The arguments are positions in the list of available paths, not IsaPath values, so the bound
  // must be checked before indexing. A machine with a single path skips argument 1.
  if (static_cast<size_t>(state.range(0)) >= paths.size()) {
    state.SkipWithError("path unavailable");
    return;
  }
  const IsaPath path = paths[state.range(0)];
  // Forced before the generator is constructed, so that construction and filling both happen under
  // the chosen path.
  aes_dispatch.force(path);
  const MaskPrg prg(Seed{1, 2, 3});
  std::vector<B128> out(4096);
  uint64_t c = 0;
  for (auto _ : state) {
    prg.fill(7, c, out);
    // Moves on by the 4,096 elements just filled, so iterations ask for counters from 0, 4,096,
    // 8,192 and so on instead of repeating one range.
    c += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Later benchmarks share this dispatch, so the detected path goes back in before the function
  // ends.
  aes_dispatch.force(paths.back());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  state.SetLabel(isa_path_name(path));
}
BENCHMARK(BM_MaskPrgFill)->ArgName("path")->Arg(0)->Arg(1);

void draw(benchmark::State& state, size_t threads) {
  const MaskPrg prg(Seed{4, 5, 6});
  const uint64_t n = uint64_t{1} << state.range(0);
  in_pool(state, threads, [&] {
    // Each iteration draws a fresh set of 2^18 blinds for the registered argument, and the
    // temporary result is freed within the timed loop.
    for (auto _ : state) benchmark::DoNotOptimize(draw_blinds(prg, n, 1).data());
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
void BM_DrawBlinds(benchmark::State& state) { draw(state, 0); }
void BM_DrawBlinds1T(benchmark::State& state) { draw(state, 1); }
BENCHMARK(BM_DrawBlinds)->Arg(18)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DrawBlinds1T)->Arg(18)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zintra
