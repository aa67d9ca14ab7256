// Service: the bus schema of a chiplet service, turned into its endpoint's PermutationCheckSpec.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "statement/bus.h"

namespace zintra {

struct ServiceSlot {
  // Filled from a value column of the responding chiplet.
  struct Value {
    std::string_view challenge_label;
  };
  struct Constant {
    B128 value;  // canonical basis
    std::string_view challenge_label;
  };
  // The ordered-bus rank clock.
  struct EmitRank {};

  std::variant<Value, Constant, EmitRank> slot;
};

struct Service {
  std::vector<ServiceSlot> slots;  // tuple order
  std::string name;
  BusKind kind = BusKind::Permutation;

  // The endpoint spec reading `value_columns` in the Value slots. ("service")
  Result<PermutationCheckSpec> bus_spec(std::span<const uint64_t> value_columns, EmitSide side,
                                        uint64_t selector) const;
  // bus_spec on the Responder side: the form the chiplet builders use.
  Result<PermutationCheckSpec> responder_spec(std::span<const uint64_t> value_columns,
                                              uint64_t selector) const {
    return bus_spec(value_columns, EmitSide::Responder, selector);
  }
};

// Label of the EmitRank source of every service endpoint.
inline constexpr std::string_view EMIT_RANK_LABEL = "kappa_emit_rank";

}  // namespace zintra
