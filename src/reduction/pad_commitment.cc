#include "reduction/pad_commitment.h"

#include <algorithm>
#include <cstring>

#include "blake3.h"
#include "core/abort.h"
#include "core/error.h"
#include "core/parallel.h"
#include "pcs/leaf_digest.h"
#include "pcs/oracle.h"

namespace zintra {
namespace {

constexpr uint64_t FIELD_BITS = 128;
constexpr size_t PAD_GRAIN = 256;  // entries hashed per job

B128 read_entry(const uint8_t* bytes) {
  uint64_t lo = 0, hi = 0;
  for (int b = 7; b >= 0; --b) lo = (lo << 8) | bytes[b];
  for (int b = 15; b >= 8; --b) hi = (hi << 8) | bytes[b];
  return B128(lo, hi);
}

}  // namespace

Wiped<PadSeed> derive_pad_seed(const PadSeed& seed, const Transcript& transcript,
                               std::string_view label) {
  Transcript copy = transcript;
  const std::array<uint8_t, 16> binding = copy.squeeze("otp_binding");
  Wiped<blake3_hasher> h;
  blake3_hasher_init(&*h);
  blake3_hasher_update(&*h, seed.data(), seed.size());
  blake3_hasher_update(&*h, label.data(), label.size());
  blake3_hasher_update(&*h, binding.data(), binding.size());
  Wiped<PadSeed> out;
  blake3_hasher_finalize(&*h, out->data(), out->size());
  return out;
}

OneTimePad expand_pad(const PadSeed& seed, uint64_t n, CancelPoints* points) {
  OneTimePad pad;
  pad.entries.assign(n, B128::zero());
  // Entry i hashes the seed and i's eight bytes; entries depend on their index alone, so
  // chunks of them are hashed on the worker pool, each chunk's messages side by side in SIMD
  // lanes (an entry is the first 16 bytes of its 32-byte digest).
  parallel_for(0, n, PAD_GRAIN, [&](size_t lo, size_t hi) {
    if (points != nullptr && points->stop()) return;
    static_assert(sizeof(PadSeed) == 32);
    constexpr size_t LEN = 40;
    const size_t count = hi - lo;
    WipedVector<uint8_t> inputs(count * LEN);
    WipedVector<Digest> digests(count);
    for (size_t j = 0; j < count; ++j) {
      uint8_t* input = inputs.data() + j * LEN;
      std::memcpy(input, seed.data(), seed.size());
      const uint64_t i = lo + j;
      for (int b = 0; b < 8; ++b) input[32 + b] = static_cast<uint8_t>(i >> (8 * b));
    }
    hash_short_messages(inputs.data(), LEN, LEN, count, digests.data());
    for (size_t j = 0; j < count; ++j) pad.entries[lo + j] = read_entry(digests[j].data());
  });
  return pad;
}

Result<OracleRows> build_pad_rows(const OuterCodeShape& code, const OuterMatrixShape& matrix,
                                  std::span<const B128> entries, const PadSeed& filler_seed,
                                  CancelPoints* points) {
  const uint64_t c = matrix.row_capacity;
  const uint64_t k = code.message_len;
  const uint64_t d = matrix.domain_len;
  const uint64_t rows = matrix.entry_rows;
  const uint64_t fill = k > c ? k - c : 0;
  const auto refused = [] {
    return ProverError::protocol("outer", "pad rows do not hold the pad and its filler");
  };
  // Shapes that do not describe rows of the outer code cannot hold anything.
  if (c == 0 || c >= k || k > d || c != code.row_capacity || d != code.domain_len) {
    return refused();
  }
  if (rows * c < entries.size()) return refused();
  const OneTimePad filler = expand_pad(filler_seed, fill * rows, points);
  if (points != nullptr) ZINTRA_TRY(points->status());
  if (filler.entries.size() != rows * fill) return refused();
  // Rows are laid out independently on the pool, each allocated by its job.
  OracleRows out(rows);
  parallel_for(0, rows, 1, [&](size_t lo, size_t hi) {
    for (uint64_t r = lo; r < hi; ++r) {
      if (points != nullptr && points->stop()) return;
      WipedVector<B128>& row = out[r];
      row.assign(d, B128::zero());
      const uint64_t first = std::min<uint64_t>(entries.size(), r * c);
      const uint64_t last = std::min<uint64_t>(entries.size(), first + c);
      std::copy(entries.begin() + static_cast<ptrdiff_t>(first),
                entries.begin() + static_cast<ptrdiff_t>(last), row.begin());
      const auto f = filler.entries.begin() + static_cast<ptrdiff_t>(r * fill);
      std::copy(f, f + static_cast<ptrdiff_t>(fill), row.begin() + static_cast<ptrdiff_t>(c));
    }
  });
  if (points != nullptr) ZINTRA_TRY(points->status());
  return out;
}

Result<std::optional<PadCommitment>> commit_pads(std::span<const MaskingSite> sites,
                                                 uint64_t extra_rounds, Transcript& transcript,
                                                 const Config& config, const PadSeed& seed,
                                                 CancelFlag cancel) {
  if (!config.zero_knowledge) return std::optional<PadCommitment>{};
  if (cancel_requested(cancel)) return ProverError::cancelled();
  const PadCounts counts = count_pad_entries(sites, extra_rounds);
  ZINTRA_TRY_ASSIGN(
      const OuterCodeShape code_shape,
      outer_code_shape(config.code_params(), counts.pad_entries, counts.wire_count, FIELD_BITS));
  ZINTRA_TRY_ASSIGN(const OuterMatrixShape matrix_shape,
                    outer_matrix_shape(code_shape, counts.pad_entries, counts.wire_count));
  // The outer statement names pad entries by 32-bit positions.
  check(counts.pad_entries < (uint64_t{1} << 32), "pad entry positions must fit in 32 bits");
  PadCommitment out;
  out.code_shape = code_shape;
  out.matrix_shape = matrix_shape;
  out.entry_count = counts.pad_entries;
  out.aux_count = counts.wire_count;
  {
    const Wiped<PadSeed> pad_seed = derive_pad_seed(seed, transcript, "otp_pad");
    out.pads = expand_pad(*pad_seed, counts.pad_entries);
  }
  out.filler_seed = derive_pad_seed(seed, transcript, "otp_pad_filler");
  ZINTRA_TRY_ASSIGN(out.code, LigeroCode::create(code_shape.message_len, code_shape.domain_len));
  // The rows' number and length grow with the pad and the outer queries (each row holds
  // outer_queries + 1 fillers): polled as they are laid out, encoded and hashed.
  CancelPoints points(cancel);
  ZINTRA_TRY_ASSIGN(OracleRows rows, build_pad_rows(code_shape, matrix_shape, out.pads.entries,
                                                    *out.filler_seed, &points));
  ZINTRA_TRY_ASSIGN(out.oracle, LigeroOracle::commit(out.code, std::move(rows), &points));
  if (cancel_requested(cancel)) return ProverError::cancelled();
  transcript.absorb_bytes("pad_root", out.oracle.root());
  return std::optional<PadCommitment>(std::move(out));
}

}  // namespace zintra
