#include "prover/prove_instance.h"

#include <gtest/gtest.h>

#include "chiplets/fingerprint.h"
#include "core/cancel.h"
#include "proof/proof.h"
#include "prover/pipeline.h"
#include "prover/statements.h"
#include "prover/table_replay.h"
#include "support/ast_builder.h"
#include "support/pool_sizes.h"
#include "testkit/statement_replay.h"

namespace zintra {
namespace {

using namespace prover_test;

const std::array<uint8_t, 32> SEED{};

std::string prove(const Statement& s, CancelFlag cancel) {
  return outcome(
      prove_instance(s.program, s.instance, s.witness, Transcript(), s.config, SEED, cancel));
}

const std::string CANCELLED = text(ProverError::cancelled());

TEST(ProveInstance, ACancelAtEntryLetsThePlanningErrorsComeFirst) {
  uint8_t set = 1;
  Statement valid(2, 3);
  EXPECT_EQ(prove(valid, CancelFlag(&set)), CANCELLED);
  Statement bad_inputs(2, 3);
  bad_inputs.instance.public_inputs.push_back(B128(1, 0));
  EXPECT_EQ(prove(bad_inputs, CancelFlag(&set)),
            "Protocol error (prover): instance public input count does not match the program");
  Statement bad_shape(2, 3);
  bad_shape.program.num_columns = 3;
  EXPECT_EQ(prove(bad_shape, CancelFlag(&set)),
            "Protocol error (air): num_columns does not match the virtual column layout");
}

TEST(ProveInstance, PlanningPollsCancelOnceAfterItsLastCheck) {
  Statement s(2, 3);
  CancelCountdown first(1);
  EXPECT_EQ(prove(s, first.flag()), CANCELLED);
  EXPECT_EQ(first.polls(), 1u);
}

// A registry whose one entry, keyed by `def`'s fingerprint, counts its builder's calls and
// builds no kernel.
KernelRegistry counting_registry(const ChipletDef& def, int& calls) {
  KernelRegistryEntry entry;
  entry.factory = [] { return std::optional<ChipletDef>(); };
  entry.builder = [&calls](const SourceColumnMap&, std::span<const B128>,
                           std::span<const uint64_t>) {
    ++calls;
    return std::unique_ptr<ChipletKernel>();
  };
  return KernelRegistry::from_entries({{chiplet_fingerprint(def), std::move(entry)}});
}

TEST(ProveInstance, EveryChipletTableAsksTheGivenRegistryForItsKernels) {
  // Three tables of different widths: no two share a fingerprint.
  Statement s(1, 3);
  s.add_chiplet(2, 2);
  s.add_chiplet(3, 4);
  for (size_t i = 0; i < 2; ++i) {
    int calls = 0;
    const KernelRegistry registry = counting_registry(s.program.chiplet_defs[i], calls);
    const Result<Proof> counted = prove_instance_with_kernels(
        s.program, s.instance, s.witness, Transcript(), s.config, SEED, {}, registry);
    ASSERT_TRUE(counted.ok()) << counted.error().message();
    EXPECT_EQ(calls, 1) << i;
    // Without a kernel the proof is the generic evaluator's, whatever the registry.
    const Result<Proof> plain = prove_instance_with_kernels(
        s.program, s.instance, s.witness, Transcript(), s.config, SEED, {}, KernelRegistry{});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(counted.value().main_sumcheck.round_polys, plain.value().main_sumcheck.round_polys);
    EXPECT_EQ(counted.value().eval_values1, plain.value().eval_values1);
  }
}

// The kernel keys are read ahead on the pool: each table's kernels are still built from its
// own key, with its own compiled coefficients (the tables have 1, 2 and 3 roots). The random
// cells fail the roots: the statement is proven unchecked.
TEST(ProveInstance, EachTableBuildsItsKernelsFromItsOwnKeyOnAnyPool) {
  Statement s(1, 3);
  s.add_chiplet(2, 2);
  s.add_chiplet(3, 4);
  const auto roots = [](size_t count) {
    test::AstBuilder b;
    for (size_t k = 0; k < count; ++k) b.root(b.mul(b.col(0), b.col(0, k % 2 == 1)));
    return b.ast;
  };
  s.program.chiplet_defs[0].constraint_ast = roots(1);
  s.program.chiplet_defs[1].constraint_ast = roots(2);
  s.program.constraint_ast = roots(3);
  test_support::for_each_pool_size([&](size_t) {
    for (size_t i = 0; i < 2; ++i) {
      std::vector<size_t> built;  // root count of every build
      KernelRegistryEntry entry;
      entry.factory = [] { return std::optional<ChipletDef>(); };
      entry.builder = [&built](const SourceColumnMap&, std::span<const B128> coefficients,
                               std::span<const uint64_t>) {
        built.push_back(coefficients.size());
        return std::unique_ptr<ChipletKernel>();
      };
      const KernelRegistry registry = KernelRegistry::from_entries(
          {{chiplet_fingerprint(s.program.chiplet_defs[i]), std::move(entry)}});
      const Result<Proof> r =
          prove_instance_with_kernels(s.program, s.instance, s.witness, Transcript(), s.config,
                                      SEED, {}, registry, WitnessChecks::Off);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(built, std::vector<size_t>{i + 1}) << i;
    }
  });
}

// A main table with a lookup bus, a shorter chiplet on the same bus, a taller one with a
// permutation endpoint and a one-row chiplet without buses: after the statement, the bus
// challenges and the h root, every table proof replays in pool order, chiplets first. The
// lookup cannot balance (the tables differ in height): the statement is proven unchecked.
TEST(ProveInstance, EveryTableProofOfAProofReplaysInPoolOrder) {
  Statement s(2, 3);
  s.program.permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  s.add_chiplet(2, 2).permutation_checks.push_back(endpoint("lk", {row_index()}, BusKind::Lookup));
  s.add_chiplet(1, 4).permutation_checks.push_back(endpoint("perm", {{SourceKind::Column{0}}}));
  s.add_chiplet(3, 0);
  const std::string label = "replay";
  Transcript started;
  started.absorb_raw("zintra-transcript-v1");
  started.absorb_raw(label);
  const Result<Proof> r =
      prove_instance_with_kernels(s.program, s.instance, s.witness, started, s.config, SEED, {},
                                  KernelRegistry{}, WitnessChecks::Off);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Proof& proof = r.value();
  const ProofPlan plan = plan_proof(s.program, s.instance, s.witness, s.config).value();

  test::ReplayTranscript t =
      test::replay_statement(label, s.program, s.instance, proof.chiplet_heights, s.config);
  const test::BusReplay buses = test::replay_bus_challenges(
      t, s.program, s.instance, proof.chiplet_heights, proof.trace_root);
  ASSERT_TRUE(proof.logup_h_root.has_value());
  t.bytes("logup_h_root", *proof.logup_h_root);
  const size_t chiplets = s.program.chiplet_defs.size();
  ASSERT_EQ(proof.chiplet_sumchecks.size(), chiplets);
  for (size_t i = 0; i <= chiplets; ++i) {
    SCOPED_TRACE(i);
    const bool main = i == chiplets;
    const ChipletDef* def = main ? nullptr : &s.program.chiplet_defs[i];
    TableView v;
    v.ast = main ? &s.program.constraint_ast : &def->constraint_ast;
    v.boundaries = main ? s.program.boundary_constraints : def->boundary_constraints;
    v.endpoints = main ? s.program.permutation_checks : def->permutation_checks;
    v.plans = plan.table_emit_rank_plans(i);
    v.public_inputs = s.instance.public_inputs;
    v.num_vars = plan.pool.layouts[i].table_num_vars;
    v.degree = plan.sites[i].degree;
    v.width = plan.pool.layouts[i].plan.total_width();
    v.virtual_width = main ? s.program.virtual_column_layout.size()
                           : def->effective_virtual_layout().size();
    v.gamma = buses.bus_gamma;
    v.beta = buses.bus_beta;
    v.r_bus = &buses.r_bus;
    const ClaimLists& claims = main ? proof.main_claims : proof.chiplet_claims[i];
    const ValueLists& values = main ? proof.main_values : proof.chiplet_values[i];
    std::vector<B128> claimed;
    for (const B128& c : values.values1) claimed.push_back(to_internal(c));
    TableChallenges c;
    EXPECT_EQ(replay_table(t, v,
                           {claims.logup_claims, claims.h_evals,
                            main ? &proof.main_sumcheck : &proof.chiplet_sumchecks[i], claimed},
                           c),
              "ok");
    std::vector<B128> point;
    for (const B128& x : values.values0) point.push_back(to_internal(x));
    EXPECT_EQ(point, c.r);
  }
}

}  // namespace
}  // namespace zintra
