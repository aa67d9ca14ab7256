/*
 * Turns a service's slots into an endpoint spec in two passes: the first counts slots and rejects
 * a schema or column list that does not fit, the second emits one source per slot in tuple order.
 */
#include "statement/service.h"

namespace zintra {

Result<PermutationCheckSpec> Service::bus_spec(std::span<const uint64_t> value_columns,
                                               EmitSide side, uint64_t selector) const {
  uint64_t ranks = 0;
  uint64_t values = 0;
  for (const ServiceSlot& s : slots) {
    ranks += std::holds_alternative<ServiceSlot::EmitRank>(s.slot) ? 1 : 0;
    values += std::holds_alternative<ServiceSlot::Value>(s.slot) ? 1 : 0;
  }
  if (ranks != (kind == BusKind::Permutation ? 1 : 0)) {
    return ProverError::protocol(
        "service",
        "Permutation schema needs exactly one EmitRank slot; Lookup schema must have none");
  }
  // This equality also keeps next_value within value_columns in the loop below.
  if (values != value_columns.size()) {
    return ProverError::protocol("service",
                                 "value column count does not match the schema's Value slots");
  }
  PermutationCheckSpec spec;
  spec.selector = selector;
  spec.kind = kind;
  spec.sources.reserve(slots.size());
  // Advances only on Value slots: Value, Constant, Value with columns {4, 9} gives column 4, the
  // constant, column 9.
  size_t next_value = 0;
  for (const ServiceSlot& s : slots) {
    if (auto* v = std::get_if<ServiceSlot::Value>(&s.slot)) {
      spec.sources.push_back(
          {{SourceKind::Column{value_columns[next_value++]}}, v->challenge_label});
    } else if (auto* c = std::get_if<ServiceSlot::Constant>(&s.slot)) {
      spec.sources.push_back({{SourceKind::Constant{c->value}}, c->challenge_label});
    } else {
      spec.sources.push_back({{SourceKind::EmitRank{side}}, EMIT_RANK_LABEL});
    }
  }
  return spec;
}

}  // namespace zintra
