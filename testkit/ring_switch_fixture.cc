/*
 * Builds a deterministic benchmark table and the two forms in which it is read: one evaluation
 * input and one flat list of column sources. Every random value comes from one generator, so
 * reordering or adding draws changes everything filled later. Evaluation inputs and blind streams
 * borrow raw pointers to generators the table owns, so the table must outlive them.
 */
#include "testkit/ring_switch_fixture.h"

#include <random>

namespace zintra::test {

EvalTableInput RingBenchTable::input() const {
  const SlotLayout& l = plan.layouts[0];
  EvalTableInput in;
  in.eval_point = point;
  in.claimed_values = claimed;
  in.column_variants = variants;
  in.blind_streams = blinds;
  in.h_columns = h_columns;
  in.table_prg = prg.get();
  in.ring_blind_prg = prg.get();
  // Tweaks from slot_count() upward belong to the blinds, and the ring blind takes the last: with
  // blind_columns 2 it is slot_count() + 1.
  in.ring_blind_tweak = l.slot_count() + l.plan.blind_columns - 1;
  in.h_prg = h_prg.get();
  return in;
}

std::vector<PolyVariant> RingBenchTable::row_sum_sources() const {
  std::vector<PolyVariant> out;
  for (const auto& c : b32) out.push_back(PolyVariant::Column(ColumnType::B32, c.data(), c.size()));
  out.push_back(PolyVariant::Column(ColumnType::B8, b8.data(), b8.size()));
  for (const auto& c : h) out.push_back(PolyVariant::Values(c));
  return out;
}

RingBenchTable ring_bench_table(uint64_t num_vars, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // The shift needs num_vars below 64; 3 gives 8 rows.
  const uint64_t rows = uint64_t{1} << num_vars;
  RingBenchTable t;
  RingSwitchPlan plan;
  auto add = [&](UnitClass cls, uint64_t width, ColumnType stored) {
    // Both lists grow for each column, one entry staying empty, so they stay indexed by column.
    plan.packed_units_by_column.emplace_back();
    plan.whole_units_by_column.emplace_back();
    (cls == UnitClass::Packed ? plan.packed_units_by_column : plan.whole_units_by_column)
        .back()
        .push_back(plan.units.size());
    // Pushed after its index was recorded, since units.size() named this unit only before the
    // push.
    plan.units.push_back({cls, width});
    plan.stored_types.push_back(stored);
  };
  for (uint64_t j = 0; j < RING_BENCH_B32_COLUMNS; ++j) add(UnitClass::Whole, 1, ColumnType::B32);
  add(UnitClass::Packed, 8, ColumnType::B32);
  plan.unit_count = plan.units.size();
  plan.push_tail_units(1, 2);
  const PoolTable table{&plan, num_vars};
  t.plan = PoolPlan::build(std::span(&table, 1), num_vars);

  t.b32.resize(RING_BENCH_B32_COLUMNS);
  for (auto& c : t.b32) {
    c.resize(rows);
    for (auto& x : c) x = static_cast<uint32_t>(rng());
  }
  t.b8.resize(rows);
  for (auto& x : t.b8) x = static_cast<uint8_t>(rng());
  t.h.resize(2);
  for (auto& c : t.h) {
    c.resize(rows);
    for (auto& x : c) x = B128(rng(), rng());
  }
  Seed seed_bytes{}, h_seed{};
  for (size_t i = 0; i < 32; ++i) {
    seed_bytes[i] = static_cast<uint8_t>(rng());
    h_seed[i] = static_cast<uint8_t>(rng());
  }
  // Heap allocation keeps the pointers held in blinds valid when the table is moved.
  t.prg = std::make_unique<MaskPrg>(seed_bytes);
  t.h_prg = std::make_unique<MaskPrg>(h_seed);
  for (const auto& c : t.b32)
    t.variants.push_back(PolyVariant::Column(ColumnType::B32, c.data(), rows));
  // Bit b of the bytes becomes variant 32 + b, all eight reading the same buffer.
  for (uint64_t b = 0; b < 8; ++b)
    t.variants.push_back(PolyVariant::ExpandBit(ColumnType::B8, b, t.b8.data(), rows));
  const SlotLayout& l = t.plan.layouts[0];
  for (uint64_t i = 0; i < l.plan.blind_unit_count(); ++i)
    t.blinds.push_back({t.prg.get(), l.slot_count() + i});
  for (const auto& c : t.h) t.h_columns.push_back(PolyVariant::Values(c));
  t.point.resize(num_vars);
  for (auto& x : t.point) x = B128(rng(), rng());
  t.claimed.assign(2 * l.plan.total_width(), B128::zero());
  return t;
}

}  // namespace zintra::test
