// The witness a host passes for a bundle's trace: copies of the trace columns in buffers
// aligned to their element width, and the C records describing them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "testkit/bundle_builder.h"
#include "zintra.h"

namespace zintra::test {

class HostWitness {
 public:
  // One record per column of `trace`, in order, each of the trace's row count. Every column
  // needs a type and data.
  explicit HostWitness(const TraceDesc& trace);

  const ZintraWitnessColumn* columns() const { return records_.data(); }
  size_t num_columns() const { return records_.size(); }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> buffers_;  // 8-byte aligned element storage
  std::vector<ZintraWitnessColumn> records_;
};

}  // namespace zintra::test
