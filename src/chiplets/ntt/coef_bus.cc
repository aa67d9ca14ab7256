/*
 * Builds endpoint specs for the bus that carries polynomial coefficients and adds them to a
 * chiplet definition. coef_bus_endpoint only fills in a spec; the endpoint joins the definition
 * when push_coef_bus moves it into the builder's list.
 */
#include "chiplets/ntt/coef_bus.h"

#include <string>

namespace zintra {

PermutationCheckSpec coef_bus_endpoint(uint64_t poly, uint64_t pos, uint64_t value,
                                       uint64_t selector) {
  PermutationCheckSpec spec;
  spec.sources = {BusSource{{SourceKind::Column{poly}}, "kappa_coef_poly"},
                  BusSource{{SourceKind::Column{pos}}, "kappa_coef_pos"},
                  BusSource{{SourceKind::Column{value}}, "kappa_coef_val"}};
  spec.selector = selector;
  spec.clock_waiver = std::string(COEF_CENSUS_WAIVER);
  spec.kind = BusKind::Permutation;
  return spec;
}

void push_coef_bus(ChipletDefBuilder& builder, PermutationCheckSpec spec) {
  builder.permutation_checks.push_back({std::string(COEF_BUS), std::move(spec)});
}

}  // namespace zintra
