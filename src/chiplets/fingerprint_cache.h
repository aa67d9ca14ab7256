// TableFingerprintCache: the fingerprints of the last few tables fingerprinted through it, each
// stored under the table's encoding, an exact record of everything the fingerprint reads (the
// column types, the nodes and roots as numbered, the bus endpoints). A table whose encoding
// equals a stored one gets the stored fingerprint without hashing.
//
// A lookup compares the table with each stored encoding while walking it, stopping at the first
// difference, and builds nothing; only a miss writes the table's encoding, to store it. The
// cache holds at most `max_entries` encodings and `max_bytes` bytes of them, dropping the least
// recently used first; a table whose encoding is longer than max_bytes is never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "chiplets/fingerprint.h"

namespace zintra {

// The bounds of the cache every kernel selection in the process shares.
inline constexpr size_t SHARED_FINGERPRINT_ENTRIES = 8;
inline constexpr size_t SHARED_FINGERPRINT_BYTES = size_t{1} << 20;

// The encoding the cache stores tables under; equal encodings give equal fingerprints.
std::vector<uint8_t> table_encoding(std::span<const ColumnType> types, const ConstraintAst& ast,
                                    std::span<const PermutationCheck> endpoints);

// Safe to share between threads.
class TableFingerprintCache {
 public:
  TableFingerprintCache(size_t max_entries, size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The table's fingerprint; on a miss `memo` hashes it (its visits count that work), and an
  // abort while hashing stores nothing.
  Fingerprint get(std::span<const ColumnType> types, const ConstraintAst& ast,
                  std::span<const PermutationCheck> endpoints, AstDigestMemo& memo);

  uint64_t hits() const;
  size_t entries() const;
  // The bytes of the encodings held, never above max_bytes.
  size_t stored_bytes() const;

  // SHARED_FINGERPRINT_ENTRIES encodings of at most SHARED_FINGERPRINT_BYTES in all.
  static TableFingerprintCache& shared();

 private:
  struct Entry {
    std::vector<uint8_t> key;
    Fingerprint value;
  };
  void store(std::shared_ptr<const Entry> entry);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // most recently used first
  size_t max_entries_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t hits_ = 0;
};

}  // namespace zintra
