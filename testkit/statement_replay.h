// The verifier's side of a proof's first transcript records, kept apart from the prover's
// code: its own BLAKE3 transcript written from the record definitions, fed with what a
// verifier knows (the statement, the chiplet heights the proof carries, the trace root), up to
// the bus challenges and the lookup-bus points. Calls into the library for the program id and
// the ring-switch plans' row widths, which the verifier computes the same way.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "field/b128.h"
#include "pcs/merkle.h"
#include "statement/config.h"
#include "statement/program.h"

namespace zintra::test {

// Labels as raw bytes, integers u64 little-endian, elements their 16 bytes low word first.
class ReplayTranscript {
 public:
  ReplayTranscript();
  void raw(std::span<const uint8_t> d);
  void raw(std::string_view d);
  void u64(std::string_view label, uint64_t v);
  void bytes(std::string_view label, std::span<const uint8_t> d);
  void element(std::string_view label, B128 e);
  // Absorbs the label, hashes the content so far, absorbs those 32 bytes and returns the
  // first 16.
  std::array<uint8_t, 16> squeeze(std::string_view label);
  // A squeeze read as a canonical element, in the internal basis.
  B128 challenge(std::string_view label);

 private:
  blake3_hasher hasher_;
};

// The driver's start ("zintra-transcript-v1", the label), the statement (program id, sizes,
// configuration, public inputs, boundaries) and the chiplet records. `chiplet_rows` holds each
// chiplet table's height, chiplet order; the statement's ring-switch plans must build, else
// this aborts.
ReplayTranscript replay_statement(std::string_view label, const Program& program,
                                  const Instance& instance, std::span<const uint64_t> chiplet_rows,
                                  const Config& config);

struct BusReplay {
  B128 bus_gamma;                                  // internal
  B128 bus_beta;                                   // internal
  std::map<std::string, std::vector<B128>> r_bus;  // per lookup bus, internal
};

// The records after the statement: "trace_root", "pad_root" when the proof has zero knowledge,
// "bus_gamma", "bus_beta", then the lookup buses with their largest heights and their "r_bus"
// points.
BusReplay replay_bus_challenges(ReplayTranscript& t, const Program& program,
                                const Instance& instance, std::span<const uint64_t> chiplet_rows,
                                const Digest& trace_root,
                                const std::optional<Digest>& pad_root = std::nullopt);

}  // namespace zintra::test
