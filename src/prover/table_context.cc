/*
 * Gathers what one table proof needs from the statement and the planning records. One pool index
 * picks the seed, emit rank plans, slot layout and masking site: chiplet tables come first, the
 * main table last. The contexts point into their arguments, which must therefore outlive them.
 */
#include "prover/table_context.h"

#include "core/abort.h"

namespace zintra {
namespace {

// Works for a Program and a ChipletDef alike, since both have these four fields. The result points
// at the table's constraints and at the instance, so neither may be a temporary.
TableStatement statement_of(const auto& table, const Instance& instance) {
  return {&table.constraint_ast, table.permutation_checks, table.fixed_columns,
          table.boundary_constraints, &instance};
}

}  // namespace

uint64_t TableContext::virtual_width() const {
  if (program != nullptr) return program->virtual_column_layout.size();
  return chiplet->effective_virtual_layout().size();
}

std::vector<Instance> chiplet_instances(const WitnessSet& witness) {
  std::vector<Instance> out;
  out.reserve(witness.chiplets.size());
  for (const ColumnTrace& t : witness.chiplets) out.push_back({{}, t.num_rows()});
  return out;
}

TableContext chiplet_table_context(size_t i, const Program& program,
                                   std::span<const Instance> instances, const ProofPlan& plan,
                                   const SeedList& seeds) {
  // With 3 chiplets there must be 4 seeds, layouts and sites; i runs from 0 to 2, as index 3 is
  // the main table's.
  check(i < plan.chiplet_count() && i < program.chiplet_defs.size() && i < instances.size() &&
            seeds.size() == plan.chiplet_count() + 1 && plan.pool.layouts.size() == seeds.size() &&
            plan.sites.size() == seeds.size(),
        "chiplet_table_context: chiplet index past the planned tables");
  const ChipletDef& def = program.chiplet_defs[i];
  TableContext c;
  c.seed = &seeds[i];
  c.emit_rank_plans = plan.table_emit_rank_plans(i);
  c.statement = statement_of(def, instances[i]);
  c.chiplet = &def;
  c.layout = &plan.pool.layouts[i];
  c.site = &plan.sites[i];
  return c;
}

TableContext main_table_context(const Program& program, const Instance& instance,
                                const ProofPlan& plan, const SeedList& seeds) {
  const size_t n = plan.chiplet_count();
  check(seeds.size() == n + 1 && plan.pool.layouts.size() == n + 1 && plan.sites.size() == n + 1,
        "main_table_context: one seed, layout and masking site per planned table");
  TableContext c;
  c.seed = &seeds[n];
  c.emit_rank_plans = plan.table_emit_rank_plans(n);
  c.statement = statement_of(program, instance);
  c.program = &program;
  c.layout = &plan.pool.layouts[n];
  c.site = &plan.sites[n];
  return c;
}

}  // namespace zintra
