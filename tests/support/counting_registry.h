// A registry of one entry, keyed by a definition's fingerprint, whose builder forwards to a
// given one and counts the kernels it builds.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "chiplets/fingerprint.h"
#include "chiplets/registry.h"

namespace zintra::test {

inline KernelRegistry counting_registry(const ChipletDef& def, KernelBuilder inner, int& built) {
  KernelRegistryEntry entry;
  entry.factory = [] { return std::optional<ChipletDef>(); };
  entry.builder = [inner = std::move(inner), &built](const SourceColumnMap& columns,
                                                     std::span<const B128> coefficients,
                                                     std::span<const uint64_t> offsets) {
    std::unique_ptr<ChipletKernel> k = inner(columns, coefficients, offsets);
    built += k ? 1 : 0;
    return k;
  };
  return KernelRegistry::from_entries({{chiplet_fingerprint(def), std::move(entry)}});
}

}  // namespace zintra::test
