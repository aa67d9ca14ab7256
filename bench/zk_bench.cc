// Whole proofs of the zero-knowledge benchmark bundle (a main table of 2^v rows with B32, B128
// and bit-expanded columns under degree-3 zerocheck terms, two permutation buses to a chiplet
// table four times shorter), with zero knowledge off and on (arguments v, then zk), on all
// threads. Items are main-table rows; proof_bytes is the written proof's size.
//
// BM_ProveZkRecords/v stops a zero-knowledge proof where its outer proof would start (the
// evaluation claim block and ring triples are built): BM_ProveZk/v/1 less this is the outer
// proof with its table blocks, pad oracle and auxiliary commitment.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "bench/in_pool.h"
#include "chiplets/registry.h"
#include "driver/proof_writer.h"
#include "prover/prove_instance.h"
#include "testkit/bench_statement.h"

namespace zintra {
namespace {

const test::ZkBenchStatement& statement(uint64_t v, bool zk) {
  static std::map<std::pair<uint64_t, bool>, std::unique_ptr<test::ZkBenchStatement>> made;
  std::unique_ptr<test::ZkBenchStatement>& s = made[{v, zk}];
  if (!s) s = std::make_unique<test::ZkBenchStatement>(test::zk_bench_statement(v, zk));
  return *s;
}

const std::array<uint8_t, 32> SEED{5};

void BM_ProveZk(benchmark::State& state) {
  const test::ZkBenchStatement& s =
      statement(static_cast<uint64_t>(state.range(0)), state.range(1) != 0);
  const KernelRegistry registry = KernelRegistry::with_builtins();
  size_t bytes = 0;
  in_pool(state, 0, [&] {
    for (auto _ : state) {
      Result<Proof> p = prove_instance_with_kernels(s.program, s.instance, s.witness,
                                                    Transcript(), s.config, SEED, {}, registry);
      if (!p.ok()) {
        state.SkipWithError(p.error().message().c_str());
        return;
      }
      bytes = write_proof(p.value()).bytes().size();
    }
  });
  state.counters["proof_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.instance.num_rows));
}

void BM_ProveZkRecords(benchmark::State& state) {
  const test::ZkBenchStatement& s = statement(static_cast<uint64_t>(state.range(0)), true);
  in_pool(state, 0, [&] {
    for (auto _ : state) {
      Result<MaskedProofRecords> r = prove_masked_records_for_testing(
          s.program, s.instance, s.witness, Transcript(), s.config, SEED, {});
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.instance.num_rows));
}

BENCHMARK(BM_ProveZk)
    ->ArgsProduct({{16, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ProveZkRecords)
    ->Arg(16)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zintra
