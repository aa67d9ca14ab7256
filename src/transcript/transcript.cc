/*
 * Feeds labelled data into one running hash and derives challenges and query positions from it.
 * The absorb methods reduce to absorb_raw, and challenges, lazy families and index sampling go
 * through squeeze, which feeds its output back into the hash. The order of calls is therefore part
 * of the result: an added, dropped or swapped call changes the challenges that follow.
 */
#include "transcript/transcript.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/basis.h"
#include "field/felt16.h"

namespace zintra {
namespace {

// Records of absorb_elements are gathered here and handed to the hasher in large blocks.
constexpr size_t STAGING_BYTES = 16384;

}  // namespace

Transcript::Transcript() { blake3_hasher_init(&hasher_); }

// Nothing separates consecutive pieces: "ab" then "c" hashes like "abc". Data of variable length
// needs its length absorbed first, as absorb_bytes does.
void Transcript::absorb_raw(std::span<const uint8_t> d) {
  blake3_hasher_update(&hasher_, d.data(), d.size());
}

void Transcript::absorb_raw(std::string_view d) {
  blake3_hasher_update(&hasher_, d.data(), d.size());
}

void Transcript::absorb_u64(std::string_view label, uint64_t v) {
  uint8_t le[8];
  store_le(le, v);
  absorb_raw(label);
  absorb_raw(le);
}

void Transcript::absorb_bytes(std::string_view label, std::span<const uint8_t> d) {
  absorb_u64(label, d.size());
  absorb_raw(d);
}

void Transcript::absorb_element(std::string_view label, B128 e) {
  absorb_raw(label);
  absorb_raw(to_felt16(e).bytes);
}

// Staging only reduces hasher calls. The hash depends on the byte sequence and not on how it is
// split, so every path here must produce the same bytes.
void Transcript::absorb_elements(std::string_view label, std::span<const B128> elements) {
  uint8_t stage[STAGING_BYTES];
  size_t used = 0;
  auto flush = [&] {
    if (used > 0) absorb_raw(std::span<const uint8_t>(stage, used));
    used = 0;
  };
  // Without a label the records are the elements' own bytes on a little-endian host (B128 is
  // two words, low first, without padding): hand them to the hasher in one piece.
  if constexpr (std::endian::native == std::endian::little) {
    if (label.empty()) {
      absorb_raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(elements.data()),
                                          elements.size_bytes()));
      return;
    }
  }
  const size_t record = label.size() + 16;
  for (const B128& e : elements) {
    if (record > STAGING_BYTES) {  // a label too long to stage
      flush();
      absorb_element(label, e);
      continue;
    }
    // With an 8-byte label a record takes 24 bytes, so 682 records fill 16368 bytes and the next
    // one flushes first.
    if (used + record > STAGING_BYTES) flush();
    if (!label.empty()) std::memcpy(stage + used, label.data(), label.size());
    const Felt16 bytes = to_felt16(e);
    std::memcpy(stage + used + label.size(), bytes.bytes, 16);
    used += record;
  }
  flush();
}

// The label goes with the count alone, so the elements can take the unlabelled path of
// absorb_elements.
void Transcript::absorb_element_vec(std::string_view label, std::span<const B128> elements) {
  absorb_u64(label, elements.size());
  absorb_elements({}, elements);
}

std::array<uint8_t, 16> Transcript::squeeze(std::string_view label) {
  absorb_raw(label);
  uint8_t out[BLAKE3_OUT_LEN];
  // Finalizing reads the hasher state without ending the live hash.
  blake3_hasher_finalize(&hasher_, out, BLAKE3_OUT_LEN);
  // All 32 bytes go back in, though only 16 are returned, so repeating a squeeze under the same
  // label continues from changed content.
  absorb_raw(out);
  std::array<uint8_t, 16> first;
  std::memcpy(first.data(), out, 16);
  return first;
}

B128 Transcript::challenge(std::string_view label) {
  return to_internal(b128_from_bytes(squeeze(label).data()));
}

// The returned family points at this transcript, which must outlive it and stay in place.
Transcript::Challenges Transcript::challenges(uint64_t n) {
  return Challenges(*this, "r_zerocheck", n, true);
}

// Draws from the live transcript, so anything absorbed between two calls influences the later
// challenge. An exhausted family leaves the transcript untouched.
std::optional<B128> Transcript::Challenges::next() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  const B128 canonical = b128_from_bytes(transcript_->squeeze(label_).data());
  return internal_ ? to_internal(canonical) : canonical;
}

Transcript::Challenges outer_r_lin_challenges(Transcript& t, uint64_t n) {
  return Transcript::Challenges(t, "outer_r_lin", n, false);
}

Transcript::Challenges outer_r_quad_challenges(Transcript& t, uint64_t n) {
  return Transcript::Challenges(t, "outer_r_quad", n, false);
}

Transcript::Challenges outer_r_challenges(Transcript& t, uint64_t n) {
  return Transcript::Challenges(t, "outer_r", n, false);
}

namespace {

std::vector<uint64_t> sample_indices(Transcript& t, std::string_view label, uint64_t n,
                                     uint64_t domain) {
  std::vector<uint64_t> indices;
  // Returns before the domain check and without a squeeze, so n = 0 accepts an empty domain.
  if (n == 0) return indices;
  check(domain != 0, "sample_query_indices: empty query domain");
  indices.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto out = t.squeeze(label);
    indices.push_back(load_le<uint64_t>(out.data()) % domain);
  }
  // Repeats are dropped and not redrawn, so the result can be shorter than n. With domain 8, draws
  // of 13, 5 and 2 reduce to 5, 5 and 2 and return 2, 5.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

}  // namespace

std::vector<uint64_t> sample_query_indices(Transcript& t, uint64_t n, uint64_t domain) {
  return sample_indices(t, "idx_query", n, domain);
}

// Takes domain before n, the reverse of sample_query_indices. Both are uint64_t, so swapped
// arguments still compile.
std::vector<uint64_t> sample_outer_indices(Transcript& t, uint64_t domain, uint64_t n) {
  return sample_indices(t, "outer_idx", n, domain);
}

}  // namespace zintra
