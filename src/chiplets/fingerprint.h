// Chiplet fingerprint: a structural BLAKE3 digest of a table definition (its virtual column
// types, the node digests of its constraint roots and its bus endpoints), independent of
// names, bus ids, labels and node numbering. The kernel registry is keyed by it.
//
// A node digest hashes the node's kind byte and payload with its children's digests, column
// indices taken relative to a base; a column below the base has no digest, nor has any node
// above it. Digests are computed with an explicit stack and kept in a memo, so a digest costs
// the distinct nodes it reaches whatever the AST's depth or sharing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "blake3.h"
#include "core/little_endian.h"
#include "field/b128.h"
#include "field/column_type.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/program.h"

namespace zintra {

using Fingerprint = std::array<uint8_t, 32>;

struct FingerprintHash {
  size_t operator()(const Fingerprint& f) const {
    return static_cast<size_t>(load_le<uint64_t>(f.data()));
  }
};

// The 29 characters of the tag and its terminating zero byte.
inline constexpr std::string_view FINGERPRINT_TAG{"zintra.chiplet.fingerprint.v2\0", 30};

// One plain BLAKE3 hasher with little-endian integer writes.
class FingerprintHasher {
 public:
  FingerprintHasher() { blake3_hasher_init(&hasher_); }
  void write(std::span<const uint8_t> bytes) {
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  }
  void write(std::string_view text) { blake3_hasher_update(&hasher_, text.data(), text.size()); }
  void write_u8(uint8_t v) { write(std::span<const uint8_t>(&v, 1)); }
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  void write_felt(B128 stored);  // the 16 stored bytes, low word first
  Fingerprint finish();

 private:
  blake3_hasher hasher_;
};

// The node digests of one AST under one column base. Forgetting them is O(1) (a generation
// stamp), so one memo serves many calls; it is reset whenever the base or the AST's size
// changes. A node found to have no digest is remembered as such. `visits` counts every node
// reached, a memo hit included; past `visit_limit` every call gives no digest.
class AstDigestMemo {
 public:
  void clear();
  uint64_t visits() const { return visits_; }
  void set_visit_limit(uint64_t limit) { visit_limit_ = limit; }

 private:
  friend std::optional<Fingerprint> hash_ast_node(const ConstraintAst&, uint32_t, AstDigestMemo&,
                                                  uint64_t);
  enum State : uint8_t { Empty = 0, Pushed = 1, Expanded = 2, Done = 3, Missing = 4 };
  void bind(size_t num_nodes, uint64_t base);
  State state(uint32_t node) const {
    return (stamps_[node] >> 3) == generation_ ? State(stamps_[node] & 7) : Empty;
  }
  void set(uint32_t node, State s) { stamps_[node] = (generation_ << 3) | s; }
  bool visit() { return ++visits_ <= visit_limit_; }

  std::vector<uint64_t> stamps_;  // (generation << 3) | state
  std::vector<Fingerprint> digests_;
  std::vector<uint32_t> stack_;
  uint64_t generation_ = 1;
  uint64_t base_ = 0;
  uint64_t visits_ = 0;
  uint64_t visit_limit_ = UINT64_MAX;
};

// The digest of `node` with column indices relative to `base`, or none. An index outside
// the node list aborts.
std::optional<Fingerprint> hash_ast_node(const ConstraintAst& ast, uint32_t node,
                                         AstDigestMemo& memo, uint64_t base);

// BLAKE3(u64 n, the digests of roots start .. start + n - 1), or none when the run leaves the
// root list or a root has no digest.
std::optional<Fingerprint> hash_ast_roots(const ConstraintAst& ast, uint64_t start, uint64_t n,
                                          uint64_t base, AstDigestMemo& memo);
std::optional<Fingerprint> hash_ast_roots(const ConstraintAst& ast, uint64_t start, uint64_t n,
                                          uint64_t base);

void absorb_column_types(FingerprintHasher& h, std::span<const ColumnType> types);
// u64 root count, then every root's digest with base 0 ("kf01" if one has none).
void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast, AstDigestMemo& memo);
void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast);
void absorb_bus_endpoints(FingerprintHasher& h, std::span<const PermutationCheck> endpoints);

// The digest of a table from its column types, constraint AST and bus endpoints.
Fingerprint table_fingerprint(std::span<const ColumnType> types, const ConstraintAst& ast,
                              std::span<const PermutationCheck> endpoints, AstDigestMemo& memo);

// An exact encoding of everything the table fingerprint reads: the column types, the nodes and
// roots as numbered, the bus endpoints. Tables with equal encodings have equal fingerprints.
std::vector<uint8_t> table_encoding(std::span<const ColumnType> types, const ConstraintAst& ast,
                                    std::span<const PermutationCheck> endpoints);

// The fingerprints of the last few tables fingerprinted through it, each stored under its
// table's encoding: a table with the same encoding gets the stored fingerprint, any other
// misses and is hashed. Safe to share between threads.
class TableFingerprintCache {
 public:
  explicit TableFingerprintCache(size_t capacity) : capacity_(capacity) {}

  // The table's fingerprint; on a miss `memo` hashes it (its visits count that work), and an
  // abort while hashing stores nothing.
  Fingerprint get(std::span<const ColumnType> types, const ConstraintAst& ast,
                  std::span<const PermutationCheck> endpoints, AstDigestMemo& memo);
  uint64_t hits() const;

  // The one every kernel selection in the process shares.
  static TableFingerprintCache& shared();

 private:
  struct Entry {
    std::vector<uint8_t> key;
    Fingerprint value;
  };
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // most recently used first
  size_t capacity_;
  uint64_t hits_ = 0;
};

// Column types: the expander's virtual layout when the definition has one, else its virtual
// column layout; the main table's virtual column layout.
Fingerprint chiplet_fingerprint(const ChipletDef& def);
Fingerprint chiplet_fingerprint(const ChipletDef& def, AstDigestMemo& memo);
Fingerprint chiplet_fingerprint(const Program& program);

}  // namespace zintra
