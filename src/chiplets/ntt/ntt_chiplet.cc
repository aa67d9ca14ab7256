/*
 * Turns a parameter set and a list of wiring steps into a finished chiplet definition, kept
 * together with the wiring and layout it was made from. Data flows one way: the steps become a
 * wiring, the wiring fixes the row count and the layout, and the layout supplies the columns, bus
 * endpoints and circuit that the builder collects. Failures come out as an empty optional, except
 * that the step maker also passes on the MAC's own error.
 */
#include "chiplets/ntt/ntt_chiplet.h"

#include <bit>
#include <utility>

#include "chiplets/chiplet_def_builder.h"
#include "chiplets/ntt/coef_bus.h"
#include "chiplets/ntt/ntt_circuit.h"
#include "chiplets/ntt/schedule.h"

namespace zintra {

std::optional<Result<std::vector<WiringStep>>> ntt_builtin_steps(uint64_t k,
                                                                 uint32_t& next_label) {
  std::vector<WiringStep> steps;
  if (k == 0) return Result<std::vector<WiringStep>>(std::move(steps));
  std::vector<std::vector<PolyLabel>> a;
  for (uint64_t o = 0; o < k; ++o) {
    std::optional<PolyLabel> l = take_label(next_label);
    if (!l) return std::nullopt;
    a.push_back({*l});
  }
  // The term and the first output are taken together.
  if (next_label >= 0xffff) return std::nullopt;
  const PolyLabel term = *take_label(next_label);
  std::vector<PolyLabel> outputs;
  for (uint64_t o = 0; o < k; ++o) {
    std::optional<PolyLabel> l = take_label(next_label);
    if (!l) return std::nullopt;
    outputs.push_back(*l);
  }
  // With k = 2 and counting from 1, this gets a = [[1], [2]], term 3 and outputs 4 and 5, and
  // next_label is left at 6 for the wiring to go on from.
  Result<MacSpec> mac = MacSpec::create(std::move(a), {term}, {0}, std::move(outputs));
  if (!mac.ok()) return Result<std::vector<WiringStep>>(std::move(mac).error());
  steps.push_back({std::move(mac).value()});
  return Result<std::vector<WiringStep>>(std::move(steps));
}

std::optional<NttChiplet> NttChiplet::build(const NttParams& params, uint64_t k) {
  uint32_t next_label = 1;
  std::optional<Result<std::vector<WiringStep>>> steps = ntt_builtin_steps(k, next_label);
  if (!steps || !steps->ok()) return std::nullopt;
  return from_steps(params, std::move(*steps).value(), next_label);
}

std::optional<NttChiplet> NttChiplet::from_steps(const NttParams& params,
                                                 std::vector<WiringStep> steps,
                                                 uint32_t next_label) {
  Result<PqcWiring> wiring = PqcWiring::create(params, std::move(steps), next_label);
  if (!wiring.ok()) return std::nullopt;
  const uint64_t rows = wiring->row_count();
  if (rows > (uint64_t{1} << 63)) return std::nullopt;
  // Rows are padded to a power of two: 5 rows give 8, and an empty schedule still gets one. Above
  // 2^63 the next power does not fit in 64 bits and bit_ceil is undefined, hence the test before
  // it.
  const uint64_t num_rows = rows <= 1 ? 1 : std::bit_ceil(rows);

  ChipletDefBuilder builder("NttChiplet", num_rows);
  NttLayout layout = NttLayout::compute(params.q, *wiring);
  layout.push(builder.layout);
  for (FixedColumn& f : layout_ntt_schedule(*wiring, layout))
    builder.fixed_columns.push_back(std::move(f));
  const uint64_t poly_out = layout.poly_out;
  push_coef_bus(builder, coef_bus_endpoint(layout.poly_in1, layout.pos1, layout.value_in1,
                                           layout.flag(FLAG_SEL_IN1)));
  push_coef_bus(builder, coef_bus_endpoint(layout.poly_in2, layout.pos2, layout.value_in2,
                                           layout.flag(FLAG_SEL_IN2)));
  // Both outputs name their polynomial through the single poly_out column, and each reuses the
  // position column of the input with the same number.
  push_coef_bus(builder,
                coef_bus_endpoint(poly_out, layout.pos1, layout.value_out1, layout.flag(FLAG_SEL_OUT1)));
  push_coef_bus(builder,
                coef_bus_endpoint(poly_out, layout.pos2, layout.value_out2, layout.flag(FLAG_SEL_OUT2)));
  build_ntt_circuit(builder.circuit, params.q, layout);
  Result<ChipletDef> def = std::move(builder).finish();
  if (!def.ok()) return std::nullopt;
  // Wiring and layout are moved out only here, after the schedule, endpoints and circuit have read
  // them.
  return NttChiplet{std::move(def).value(), std::move(wiring).value(), std::move(layout),
                    num_rows};
}

std::optional<ChipletDef> ntt_chiplet_factory(const NttParams& params) {
  std::optional<NttChiplet> chiplet = NttChiplet::build(params, params.k);
  if (!chiplet) return std::nullopt;
  Result<ChipletDef> valid = ChipletDef::validate(std::move(chiplet->def), ChipletDefOrigin::Factory);
  if (!valid.ok()) return std::nullopt;
  return std::move(valid).value();
}

}  // namespace zintra
