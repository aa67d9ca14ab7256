#include "driver/prove_bundle.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "core/block_cache.h"
#include "core/parallel.h"
#include "driver/witness_import.h"
#include "driver/witness_shape.h"
#include "prover/prove_instance.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "transcript/label_cache.h"
#include "transcript/transcript.h"

namespace zintra {
namespace {

constexpr size_t MAX_LABEL_BYTES = 256;
constexpr std::string_view TRANSCRIPT_DOMAIN = "zintra-transcript-v1";

DriverError bundle_error(const ProverError& e) { return {ZINTRA_ERR_BUNDLE, e.message()}; }

std::atomic<ProveInstanceFn> g_prover_for_testing{nullptr};

}  // namespace

Result<Proof> prove_job(std::span<const uint8_t> label, const Program& program,
                        const Instance& instance, const WitnessSet& witness, const Config& config,
                        const std::array<uint8_t, 32>& seed, CancelFlag cancel) {
  Transcript transcript;
  transcript.absorb_raw(TRANSCRIPT_DOMAIN);
  transcript.absorb_raw(label);
  const ProveInstanceFn prover = g_prover_for_testing.load();
  return (prover != nullptr ? prover : prove_instance)(program, instance, witness,
                                                       std::move(transcript), config, seed, cancel);
}

void set_prove_instance_for_testing(ProveInstanceFn fn) { g_prover_for_testing.store(fn); }

namespace {

// The request in the order of its checks; the pool is built, when it is not yet, only once
// they pass.
ProveOutcome prove_request(std::span<const uint8_t> bundle,
                           std::span<const ZintraWitnessColumn> main_witness,
                           std::span<const ZintraChipletWitness> chiplet_witnesses,
                           std::span<const uint8_t> label, const std::array<uint8_t, 32>& seed,
                           CancelFlag cancel) {
  // Large blocks released during the call are reused by it; the last local to go unmaps them.
  const CallBlockCache call_blocks;
  const AlignedBundle aligned(bundle);
  if (Status s = verify_bundle(aligned.bytes()); !s.ok()) return bundle_error(s.error());
  // Holds the bundle's own traces until the request ends; they are zeroed on release.
  Result<DecodedBundle> decoded = decode_bundle(aligned.bytes());
  if (!decoded.ok()) return bundle_error(decoded.error());
  const DecodedBundle& statement = decoded.value();

  if (label.size() > MAX_LABEL_BYTES)
    return DriverError{ZINTRA_ERR_BAD_ARGUMENT,
                       "transcript_label exceeds " + std::to_string(MAX_LABEL_BYTES) + " bytes"};
  const InternedLabel interned = intern_transcript_label(label);
  if (!interned.ok()) return DriverError{ZINTRA_ERR_BAD_ARGUMENT, interned.refusal};

  // Every table's record count against the layouts before any record is read: a count is all
  // the library knows of the caller's array, so only a count the bundle agrees with is read.
  if (std::optional<DriverError> fault =
          find_witness_count_fault(statement.program, main_witness.size(), chiplet_witnesses))
    return std::move(*fault);
  ImportResult main = import_witness_columns(main_witness, statement.instance.num_rows,
                                             witness_table_name(std::nullopt));
  if (!main.ok()) return DriverError{main.code(), main.message()};
  std::vector<ColumnTrace> chiplets;
  chiplets.reserve(chiplet_witnesses.size());
  for (size_t i = 0; i < chiplet_witnesses.size(); ++i) {
    const ZintraChipletWitness& w = chiplet_witnesses[i];
    const std::string table = witness_table_name(i);
    if (w.columns == nullptr && w.num_columns != 0)
      return DriverError{ZINTRA_ERR_BAD_ARGUMENT, table + ": columns pointer is null"};
    const std::span<const ZintraWitnessColumn> records =
        w.num_columns == 0 ? std::span<const ZintraWitnessColumn>()
                           : std::span<const ZintraWitnessColumn>(w.columns, w.num_columns);
    ImportResult chiplet = import_witness_columns(records, w.num_rows, table);
    if (!chiplet.ok()) return DriverError{chiplet.code(), chiplet.message()};
    chiplets.push_back(std::move(chiplet.trace()));
  }
  // Views of the caller's buffers only: releasing them leaves caller memory untouched.
  const WitnessSet witness = attach_chiplet_traces(std::move(main.trace()), std::move(chiplets));
  if (std::optional<DriverError> fault = find_witness_shape_fault(statement.program, witness))
    return std::move(*fault);

  std::optional<Result<Proof>> proved;
  run_in_pool([&] {
    proved.emplace(prove_job(interned.bytes, statement.program, statement.instance, witness,
                             statement.config, seed, cancel));
  });
  if (!proved->ok()) {
    const ProverError& e = proved->error();
    return DriverError{is_cancellation(e) ? ZINTRA_ERR_CANCELLED : ZINTRA_ERR_PROVER, e.message()};
  }
  return write_proof(proved->value());
}

}  // namespace

ProveOutcome prove_bundle(std::span<const uint8_t> bundle,
                          std::span<const ZintraWitnessColumn> main_witness,
                          std::span<const ZintraChipletWitness> chiplet_witnesses,
                          std::span<const uint8_t> label, const std::array<uint8_t, 32>& seed,
                          CancelFlag cancel) {
  // Once the pool is up, decoding and writing run in it too, on the thread that runs its jobs:
  // the call's heap memory then comes from that thread's heap, which keeps it from call to
  // call, and not from the host thread's. The first call checks its inputs here.
  std::optional<ProveOutcome> outcome;
  run_in_started_pool([&] {
    outcome.emplace(prove_request(bundle, main_witness, chiplet_witnesses, label, seed, cancel));
  });
  return std::move(*outcome);
}

}  // namespace zintra
