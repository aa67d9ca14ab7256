// Proves a statement through prove_instance_with_kernels on the pool, its transcript started
// with the domain tag and a label, and gives the written proof's bytes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/parallel.h"
#include "driver/proof_writer.h"
#include "prover/prove_instance.h"

namespace zintra::test {

// The bytes, empty with a test failure when proving fails; `inspect` sees the proof record.
// WitnessChecks::Off proves a false witness too.
inline std::vector<uint8_t> proof_bytes_with(const Program& program, const Instance& instance,
                                             const WitnessSet& witness, const Config& config,
                                             const std::array<uint8_t, 32>& seed,
                                             const KernelRegistry& registry, std::string_view label,
                                             const std::function<void(const Proof&)>& inspect = {},
                                             WitnessChecks checks = WitnessChecks::On) {
  std::vector<uint8_t> bytes;
  run_in_pool([&] {
    Transcript t;
    t.absorb_raw("zintra-transcript-v1");
    t.absorb_raw(label);
    const Result<Proof> p = prove_instance_with_kernels(program, instance, witness, std::move(t),
                                                        config, seed, {}, registry, checks);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    if (inspect) inspect(p.value());
    const ProofBytes b = write_proof(p.value());
    bytes.assign(b.bytes().begin(), b.bytes().end());
  });
  return bytes;
}

}  // namespace zintra::test
