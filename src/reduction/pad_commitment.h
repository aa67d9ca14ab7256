// The committed one-time pad of a zero-knowledge proof: pad values bound to the transcript and
// derived from the working seed, placed in the rows of a Ligero oracle over the outer code and
// committed under "pad_root" before any witness-dependent challenge is drawn. The codewords are
// kept (a few MiB) for the outer proof, which reads them again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "pcs/code_params.h"
#include "pcs/ligero_code.h"
#include "pcs/merkle.h"
#include "pcs/oracle.h"
#include "statement/config.h"
#include "statement/masking_sites.h"
#include "sumcheck/one_time_pad.h"
#include "transcript/transcript.h"

namespace zintra {

using PadSeed = std::array<uint8_t, 32>;

struct PadCommitment {
  OneTimePad pads;
  OuterCodeShape code_shape;
  OuterMatrixShape matrix_shape;
  uint64_t entry_count = 0;  // E
  uint64_t aux_count = 0;    // A, the Hadamard wire triples
  LigeroCode code;           // message length k, domain D
  Wiped<PadSeed> filler_seed;
  LigeroOracle oracle;  // the pad oracle: codeword rows and tree, wiped on release
};

// BLAKE3(seed || label || the first 16 bytes of an "otp_binding" squeeze on a copy of the
// transcript); the transcript itself is not changed. The sub-seed comes in its wiping holder.
Wiped<PadSeed> derive_pad_seed(const PadSeed& seed, const Transcript& transcript,
                               std::string_view label);

// Entry i: the first 16 bytes of BLAKE3(seed || u64le(i)), low word first. With `points`,
// cancellation is polled before each chunk of entries; once set, the chunks left stay zero and
// the caller returns the cancellation error.
OneTimePad expand_pad(const PadSeed& seed, uint64_t n, CancelPoints* points = nullptr);

// The pad oracle's message rows: row r holds entries r*c .. r*c + c - 1 (zeros past the last
// entry), then its k - c filler values, then zeros up to D. Every entry is placed whatever has
// been consumed. With `points`, cancellation is polled before each row; once set, the rows
// left are skipped and the cancellation error returned.
Result<OracleRows> build_pad_rows(const OuterCodeShape& code, const OuterMatrixShape& matrix,
                                  std::span<const B128> entries, const PadSeed& filler_seed,
                                  CancelPoints* points = nullptr);

// Zero knowledge off: nothing. Otherwise sizes, derives and commits the pad and absorbs
// "pad_root"; on any error the transcript is left as it was. extra_rounds is the pool's
// largest num_vars.
Result<std::optional<PadCommitment>> commit_pads(std::span<const MaskingSite> sites,
                                                 uint64_t extra_rounds, Transcript& transcript,
                                                 const Config& config, const PadSeed& seed,
                                                 CancelFlag cancel);

}  // namespace zintra
