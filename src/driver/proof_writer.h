// The proof's byte form: one FlatBuffer of the proof schema, format version 7, built in one
// builder and handed out as an exact-length buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "proof/proof.h"

namespace zintra {

// An exact-length byte buffer from malloc, so ownership can pass to a C caller that releases
// it with free (zintra_free_proof).
class ProofBytes {
 public:
  ProofBytes() = default;
  // A copy of `bytes`.
  explicit ProofBytes(std::span<const uint8_t> bytes);

  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  // Gives up ownership; the caller frees the pointer with std::free.
  uint8_t* release() {
    size_ = 0;
    return data_.release();
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

// The builder's starting capacity; a larger proof grows it.
inline constexpr size_t PROOF_BUILDER_CAPACITY = 524288;

// Writes the proof FlatBuffer. Aborts with "cannot grow buffer beyond 2 gigabytes" when the
// proof would not fit in a FlatBuffer, and on a record whose optional parts disagree (h root
// without h opening, pad root without outer record, or the reverse).
ProofBytes write_proof(const Proof& proof);

// Aborts with "cannot grow buffer beyond 2 gigabytes" unless `adding` more bytes (alignment
// padding included) keep a FlatBuffer of `current` bytes below the 2 GiB limit.
void check_proof_room(size_t current, size_t adding);

}  // namespace zintra
