/*
 * Assembles the chiplet in a fixed order: the generator and its square table come first, then the
 * layout, fixed columns, bus endpoint and constraints go into one definition builder, and the
 * finished column types are checked against the declaration. Errors travel up as results until
 * modexp_chiplet_factory, which turns them into an empty optional.
 */
#include "chiplets/modexp/modexp_chiplet.h"

#include <string>

#include "chiplets/modexp/generator.h"
#include "field/basis.h"

namespace zintra {
namespace {

constexpr std::string_view BUS_ID = "bignum_modexp";

// The column is one at rows origin + 32i + one_at for i < count and zero at the others. one_at
// must be below 32, as it indexes values.
FixedColumn cadence(uint64_t col, uint64_t count, uint64_t origin, uint64_t one_at) {
  FixedShape::Cadence shape;
  shape.stride = MODEXP_BLOCK_ROWS;
  shape.count = count;
  shape.origin = origin;
  shape.values.assign(MODEXP_BLOCK_ROWS, B128::zero());
  shape.values[one_at] = B128::one();
  return {col, FixedShape{std::move(shape)}};
}

std::vector<FixedColumn> fixed_columns(const ModexpLayout& l) {
  std::vector<FixedColumn> fixed;
  fixed.push_back({l.flags[FIRST_ROW], FixedShape{FixedShape::FirstRow{}}});
  // With one_at 31 these three mark block ends: BLOCK_LAST at rows 31, 63, ..., 1023; CHAIN_LAST
  // at the same rows without 1023, since the last block has no next block to feed; SQUARE_LAST
  // only at row 480 + 31 = 511, the end of block 15, after which b returns to base.
  fixed.push_back(cadence(l.flags[BLOCK_LAST], 32, 0, 31));
  fixed.push_back(cadence(l.flags[CHAIN_LAST], 31, 0, 31));
  fixed.push_back(cadence(l.flags[SQUARE_LAST], 1, 480, 31));
  fixed.push_back({l.flags[BUS_ROW], FixedShape{FixedShape::Sparse{{{MODEXP_BUS_ROW, B128::one()}}}}});
  for (uint64_t k = 0; k < 32; ++k) fixed.push_back(cadence(l.phase.at(k), 32, 0, k));
  return fixed;
}

}  // namespace

Service bignum_modexp_service() {
  Service s;
  s.name = std::string(BUS_ID);
  s.kind = BusKind::Permutation;
  for (std::string_view label : {"kappa_modexp_n", "kappa_modexp_base", "kappa_modexp_result"}) {
    for (uint64_t i = 0; i < MODEXP_LIMBS; ++i) s.slots.push_back({ServiceSlot::Value{label}});
  }
  s.slots.push_back({ServiceSlot::EmitRank{}});
  return s;
}

Result<ModexpChiplet> ModexpChiplet::build(std::span<const B128, 128> square_table,
                                           B128 generator) {
  ChipletDefBuilder builder("ModexpChiplet", MODEXP_ROWS);
  const ModexpLayout layout = push_modexp_layout(builder.layout);
  builder.fixed_columns = fixed_columns(layout);

  std::vector<uint64_t> values;
  // The order modulus, base, result must match the slot labels in bignum_modexp_service, because
  // the values are passed as bare column ids.
  for (unsigned n : {MODULUS, BASE, RESULT}) {
    for (uint64_t i = 0; i < MODEXP_LIMBS; ++i) values.push_back(layout.numbers[n].at(i));
  }
  ZINTRA_TRY_ASSIGN(PermutationCheckSpec spec,
                    bignum_modexp_service().responder_spec(values, layout.flags[BUS_ROW]));
  builder.permutation_checks.push_back({std::string(BUS_ID), std::move(spec)});

  std::array<B128, 128> powers;
  // write_modexp_program takes canonical powers, while the table holds them in the internal basis.
  for (unsigned i = 0; i < 128; ++i) powers[i] = to_canonical(square_table[i]);
  write_modexp_program(builder.circuit, layout, powers);

  ModexpChiplet chiplet;
  // These lists are copied out before finish, which is called on the moved builder.
  chiplet.inline_chiplets = builder.inline_chiplets;
  chiplet.inline_chiplet_kernels = builder.inline_chiplet_kernels;
  chiplet.namespaces = builder.namespaces;
  chiplet.num_public_inputs = builder.num_public_inputs;
  ZINTRA_TRY_ASSIGN(chiplet.def, std::move(builder).finish());
  std::copy(square_table.begin(), square_table.end(), chiplet.square_table.begin());
  chiplet.generator = generator;
  chiplet.layout = layout;
  return chiplet;
}

Status check_modexp_declaration(const ChipletDef& def, const ModexpColumnTypes& declared) {
  // Only the flat type list is compared; group_starts plays no part in the result.
  if (def.column_layout != declared.types) {
    return ProverError::protocol("modexp_chiplet",
                                 "physical layout diverged from the circuit declaration");
  }
  return {};
}

Result<ModexpChiplet> build_modexp_chiplet() {
  ZINTRA_TRY_ASSIGN(const B128 g, find_modexp_generator());
  const std::array<B128, 128> table = modexp_square_table(g);
  ModexpColumnTypes declared = modexp_column_types();
  ZINTRA_TRY_ASSIGN(ModexpChiplet chiplet, ModexpChiplet::build(table, g));
  ZINTRA_TRY(check_modexp_declaration(chiplet.def, declared));
  chiplet.declared = std::move(declared);
  return chiplet;
}

std::optional<ChipletDef> modexp_chiplet_factory() {
  Result<ModexpChiplet> built = build_modexp_chiplet();
  if (!built.ok()) return std::nullopt;
  Result<ChipletDef> valid =
      ChipletDef::validate(std::move(std::move(built).value().def), ChipletDefOrigin::Factory);
  if (!valid.ok()) return std::nullopt;
  return std::move(valid).value();
}

}  // namespace zintra
