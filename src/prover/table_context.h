// TableContext: what one table proof receives about its table, built fresh for each table
// from the statement and the proof's planning records, which it borrows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "chiplets/selection.h"
#include "core/parallel.h"
#include "core/result.h"
#include "crypto/mask_prg.h"
#include "proof/table_proof.h"
#include "prover/pipeline.h"
#include "statement/lowering.h"
#include "statement/masking_sites.h"
#include "statement/ordered_bus.h"
#include "statement/pool_plan.h"
#include "statement/program.h"

namespace zintra {

struct TableContext {
  const Seed* seed = nullptr;
  std::span<const std::optional<EmitRankPlan>> emit_rank_plans;  // one per bus endpoint
  TableStatement statement;
  // Exactly one is set: the Program for the main table, the definition for a chiplet table.
  const Program* program = nullptr;
  const ChipletDef* chiplet = nullptr;
  const SlotLayout* layout = nullptr;
  const MaskingSite* site = nullptr;
  // The table's constraints lowered ahead (lower_constraints), or null: they are compiled
  // when the table is proved. Taken by the table proof.
  Result<CompiledConstraints>* lowered = nullptr;
  // The table's kernel key read ahead with the proof's registry, or null: it is read when the
  // table is proved.
  const std::optional<TableKey>* key = nullptr;
  // Where the table proof hands its large working structures to be freed beside the rest of
  // the proof, or null: they are freed in place.
  BackgroundTasks* background = nullptr;
  // Whether the proof refuses a witness that fails the table's constraints or fixed columns.
  bool check_witness = true;

  bool is_main() const { return program != nullptr; }
  // Virtual columns the table's constraint sources must number.
  uint64_t virtual_width() const;
};

// One Instance per chiplet trace: no public inputs, num_rows = the trace's height.
std::vector<Instance> chiplet_instances(const WitnessSet& witness);

// The context of chiplet table i (pool index i); `instances` from chiplet_instances.
TableContext chiplet_table_context(size_t i, const Program& program,
                                   std::span<const Instance> instances, const ProofPlan& plan,
                                   const SeedList& seeds);
// The context of the main table (the last pool index).
TableContext main_table_context(const Program& program, const Instance& instance,
                                const ProofPlan& plan, const SeedList& seeds);

}  // namespace zintra
