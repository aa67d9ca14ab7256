// One whole zero-knowledge proof under the constant-time check, for the record of what it
// reports outside the constant-time paths: the witness columns and the working seed are
// secret, every value the prover absorbs into the transcript is published as it is absorbed
// (published_transcript.cc), and the proof's bytes are published at the end. Not part of the
// check's ctest: run it by hand, e.g. (one line)
//   ZINTRA_THREADS=1 valgrind --track-origins=yes --expensive-definedness-checks=yes
//     build/release/tests/ct/zintra_ct_check --gtest_also_run_disabled_tests
//     --gtest_filter='*WholeProof*'
#include <gtest/gtest.h>

#include "chiplets/registry.h"
#include "ct/secret_marks.h"
#include "driver/proof_writer.h"
#include "prover/prove_instance.h"
#include "testkit/bench_statement.h"

namespace zintra {
namespace {

void mark_trace_secret(const ColumnTrace& trace) {
  for (const ColumnData& c : trace.columns()) ct::mark_secret(c.data(), c.byte_len());
}

TEST(ConstantTime, DISABLED_WholeProofWithZeroKnowledge) {
  const test::ZkBenchStatement s = test::zk_bench_statement(6, true);
  mark_trace_secret(s.witness.main);
  for (const ColumnTrace& t : s.witness.chiplets) mark_trace_secret(t);
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(5 + 3 * i);
  ct::mark_secret(seed.data(), seed.size());
  const KernelRegistry registry = KernelRegistry::with_builtins();
  Result<Proof> proof = prove_instance_with_kernels(s.program, s.instance, s.witness, Transcript(),
                                                    s.config, seed, {}, registry);
  ASSERT_TRUE(ct::published(proof.ok()));
  const auto written = write_proof(proof.value());
  ct::mark_published(written.bytes().data(), written.bytes().size());
  EXPECT_GT(written.bytes().size(), 0u);
}

}  // namespace
}  // namespace zintra
