/*
 * Plans a statement of one main table and two chiplets, then checks the context built for each of
 * the three. Seeds, chiplet instances and the plan are made first and handed to
 * chiplet_table_context and main_table_context; seeds and clocks are compared by value, the rest
 * mostly by address.
 */
#include "prover/table_context.h"

#include <gtest/gtest.h>

#include "prover/statements.h"

namespace zintra {
namespace {

using namespace prover_test;

TEST(TableContext, EachTableGetsItsOwnSeedRankClocksLayoutAndStatement) {
  // One ordered bus whose requesters are the main table (8 rows) and the second chiplet
  // (2 rows): rank clocks count the main table first, so the chiplet's start is 8.
  Statement s(1, 3);
  s.add_chiplet(1, 2);
  s.add_chiplet(1, 1).permutation_checks.push_back(ranked("o", EmitSide::Requester));
  s.program.permutation_checks.push_back(ranked("o", EmitSide::Requester));
  const Result<ProofPlan> plan = plan_proof(s.program, s.instance, s.witness, s.config);
  ASSERT_TRUE(plan.ok()) << text(plan.error());
  const ProofPlan& p = plan.value();
  const Seed working{7};
  const SeedList seeds = derive_chiplet_seeds(working, 2);
  const std::vector<Instance> instances = chiplet_instances(s.witness);
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0].num_rows, 4u);
  EXPECT_EQ(instances[1].num_rows, 2u);
  EXPECT_TRUE(instances[1].public_inputs.empty());

  const TableContext c0 = chiplet_table_context(0, s.program, instances, p, seeds);
  const TableContext c1 = chiplet_table_context(1, s.program, instances, p, seeds);
  const TableContext m = main_table_context(s.program, s.instance, p, seeds);
  EXPECT_EQ(*c0.seed, seeds[0]);
  EXPECT_EQ(*c1.seed, seeds[1]);
  EXPECT_EQ(*m.seed, working);
  EXPECT_TRUE(c0.emit_rank_plans.empty());
  ASSERT_EQ(c1.emit_rank_plans.size(), 1u);
  ASSERT_EQ(m.emit_rank_plans.size(), 1u);
  // The requesters share one clock: the main table takes ranks 0 to 7 and the chiplet's 2^1 rows
  // go on from 8, although the chiplet's endpoint was added first.
  EXPECT_EQ(m.emit_rank_plans[0]->start, 0u);
  EXPECT_EQ(c1.emit_rank_plans[0]->start, 8u);
  EXPECT_EQ(c1.emit_rank_plans[0]->num_vars, 1u);

  // A context points into the program, the instances and the plan, so these must stay alive and in
  // place while it is used. Layouts and sites are in pool order: chiplets at 0 and 1, the main
  // table at 2.
  EXPECT_EQ(c1.chiplet, &s.program.chiplet_defs[1]);
  EXPECT_EQ(c1.program, nullptr);
  EXPECT_EQ(c1.statement.instance, &instances[1]);
  EXPECT_EQ(c1.statement.bus_endpoints.data(), s.program.chiplet_defs[1].permutation_checks.data());
  EXPECT_EQ(c1.layout, &p.pool.layouts[1]);
  EXPECT_EQ(c1.site, &p.sites[1]);
  EXPECT_TRUE(m.is_main());
  EXPECT_EQ(m.statement.instance, &s.instance);
  EXPECT_EQ(m.statement.ast, &s.program.constraint_ast);
  EXPECT_EQ(m.layout, &p.pool.layouts[2]);
  EXPECT_EQ(m.site, &p.sites[2]);
  EXPECT_EQ(m.site->num_vars, 3u);
}

}  // namespace
}  // namespace zintra
