/*
 * Copies a trace's columns into owned buffers and records a pointer to each, throwing if a column
 * lacks its type or data.
 */
#include "testkit/host_witness.h"

#include <cstring>
#include <stdexcept>

namespace zintra::test {

HostWitness::HostWitness(const TraceDesc& trace) {
  const uint64_t rows = trace.num_rows.value_or(0);
  for (const TraceColumnDesc& c : trace.columns.value_or(std::vector<TraceColumnDesc>{})) {
    if (!c.col_type || !c.data) throw std::invalid_argument("HostWitness: column without type or data");
    const Bytes& data = *c.data;
    // Rounds up to whole 64-bit words: 9 bytes take 2.
    buffers_.push_back(std::make_unique<uint64_t[]>((data.size() + 7) / 8));
    std::memcpy(buffers_.back().get(), data.data(), data.size());
    records_.push_back({*c.col_type, rows, buffers_.back().get()});
  }
}

}  // namespace zintra::test
