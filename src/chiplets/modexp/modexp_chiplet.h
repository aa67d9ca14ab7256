// The modular exponentiation chiplet: result = base^65537 mod n on 2048-bit numbers, proven
// inside GF(2^128) through exponent forms (see generator.h and layout.h), offered once on the
// "bignum_modexp" bus.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "chiplets/circuit.h"
#include "chiplets/chiplet_def_builder.h"
#include "chiplets/modexp/layout.h"
#include "core/result.h"
#include "field/b128.h"
#include "statement/program.h"
#include "statement/service.h"

namespace zintra {

struct ModexpChiplet {
  ChipletDef def;
  // The definition builder's further lists, handed over as built (empty for this chiplet).
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineChipletKernel> inline_chiplet_kernels;
  std::vector<InlineNamespace> namespaces;
  uint64_t num_public_inputs = 0;
  std::array<B128, 128> square_table;  // g^(2^i), internal basis
  B128 generator;                      // canonical basis
  ModexpColumnTypes declared;
  ModexpLayout layout;

  // The definition over the layout, its fixed columns, its endpoint and its constraints;
  // square_table and g as find_modexp_generator and modexp_square_table give them. Only
  // `def`, the builder lists and `layout` are filled.
  static Result<ModexpChiplet> build(std::span<const B128, 128> square_table, B128 generator);
};

// "bignum_modexp": 64 limbs each of n, base and result, then the rank clock.
Service bignum_modexp_service();

// Writes the 3,684 constraints over `layout`; powers[i] = g^(2^i) canonical.
void write_modexp_program(Circuit& c, const ModexpLayout& layout, std::span<const B128, 128> powers);

// The built physical column types against the declared ones. ("modexp_chiplet")
Status check_modexp_declaration(const ChipletDef& def, const ModexpColumnTypes& declared);

// Generator, square table, definition and the declaration check; deterministic.
Result<ModexpChiplet> build_modexp_chiplet();

// The validated canonical definition, or none.
std::optional<ChipletDef> modexp_chiplet_factory();

}  // namespace zintra
