// Transcript: the Fiat–Shamir transcript of one proof, a single running BLAKE3 hash of every
// byte absorbed since creation. Labels are raw bytes without length or terminator, integers
// u64 little-endian, field elements their 16-byte form (low word first). A squeeze under label L
// absorbs L, hashes the content so far without ending it, absorbs the 32 output bytes and
// returns the first 16. A verifier replaying the same absorbs and squeezes gets the same
// challenges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "field/b128.h"

namespace zintra {

class Transcript {
 public:
  // A fresh transcript with empty content.
  Transcript();
  // A copy continues independently from the same content.
  Transcript(const Transcript&) = default;
  Transcript& operator=(const Transcript&) = default;

  // d, as is.
  void absorb_raw(std::span<const uint8_t> d);
  void absorb_raw(std::string_view d);
  // L, u64le(v).
  void absorb_u64(std::string_view label, uint64_t v);
  // L, u64le(len), d.
  void absorb_bytes(std::string_view label, std::span<const uint8_t> d);
  // L, the 16 bytes of e; the element is absorbed as given, with no basis change.
  void absorb_element(std::string_view label, B128 e);
  // For each element in order: L, its 16 bytes.
  void absorb_elements(std::string_view label, std::span<const B128> elements);
  // L, u64le(count), then the elements' 16-byte forms back to back.
  void absorb_element_vec(std::string_view label, std::span<const B128> elements);

  // The first 16 bytes of the squeeze output under `label`.
  std::array<uint8_t, 16> squeeze(std::string_view label);
  // A squeeze read as a canonical element and mapped to the internal basis.
  B128 challenge(std::string_view label);

  class Challenges;
  // Up to n internal-basis challenges under "r_zerocheck", each squeezed only when drawn.
  Challenges challenges(uint64_t n);

 private:
  blake3_hasher hasher_;
};

// A lazy family of at most n challenges under one label: every next() is one squeeze, so a
// consumer that stops early leaves the transcript as if the rest had never existed.
class Transcript::Challenges {
 public:
  // The next challenge, or nothing once n have been drawn.
  std::optional<B128> next();
  uint64_t remaining() const { return remaining_; }

 private:
  friend class Transcript;
  friend Challenges outer_r_lin_challenges(Transcript&, uint64_t);
  friend Challenges outer_r_quad_challenges(Transcript&, uint64_t);
  friend Challenges outer_r_challenges(Transcript&, uint64_t);
  Challenges(Transcript& t, std::string_view label, uint64_t n, bool internal)
      : transcript_(&t), label_(label), remaining_(n), internal_(internal) {}

  Transcript* transcript_;
  std::string_view label_;  // a constant label
  uint64_t remaining_;
  bool internal_;  // map to the internal basis, else hand out the canonical value unmapped
};

// Families of the outer proof under "outer_r_lin", "outer_r_quad" and "outer_r": the squeezed
// 16 bytes as canonical values, unmapped.
Transcript::Challenges outer_r_lin_challenges(Transcript& t, uint64_t n);
Transcript::Challenges outer_r_quad_challenges(Transcript& t, uint64_t n);
Transcript::Challenges outer_r_challenges(Transcript& t, uint64_t n);

// Draws n indices below `domain` under "idx_query" (one squeeze each, its first 8 bytes as
// u64le modulo domain) and returns them sorted without repeats. Aborts when n > 0 and the
// domain is empty.
std::vector<uint64_t> sample_query_indices(Transcript& t, uint64_t n, uint64_t domain);
// The same under "outer_idx": the outer proof's positions.
std::vector<uint64_t> sample_outer_indices(Transcript& t, uint64_t domain, uint64_t n);

}  // namespace zintra
