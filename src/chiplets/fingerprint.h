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
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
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

// Fields 2 and 4 of the fingerprint stream, written into any sink with the hasher's writes.
template <class Sink>
void write_column_types(Sink& h, std::span<const ColumnType> types) {
  h.write_u64(types.size());
  for (ColumnType t : types) h.write_u8(static_cast<uint8_t>(t));
}

template <class Sink>
void write_bus_endpoints(Sink& h, std::span<const PermutationCheck> endpoints) {
  h.write_u64(endpoints.size());
  for (const PermutationCheck& endpoint : endpoints) {
    const PermutationCheckSpec& spec = endpoint.spec;
    h.write_u64(spec.sources.size());
    for (const BusSource& src : spec.sources) {
      h.write_u8(static_cast<uint8_t>(src.source.tag()));
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SourceKind::Column> ||
                          std::is_same_v<S, SourceKind::PhaseColumn>) {
              h.write_u64(s.col);
            } else if constexpr (std::is_same_v<S, SourceKind::Columns>) {
              h.write_u64(s.cols.size());
              for (uint64_t c : s.cols) h.write_u64(c);
            } else if constexpr (std::is_same_v<S, SourceKind::RowIndexLeBytes>) {
              h.write_u64(s.byte_count);
            } else if constexpr (std::is_same_v<S, SourceKind::Constant>) {
              h.write_felt(s.value);
            } else if constexpr (std::is_same_v<S, SourceKind::RowIndexByte>) {
              h.write_u64(s.byte_index);
            } else {
              h.write_u8(static_cast<uint8_t>(s.side));
            }
          },
          src.source.v);
      h.write_u64(src.challenge_label.size());
      h.write(src.challenge_label);
    }
    if (spec.selector) {
      h.write_u8(1);
      h.write_u64(*spec.selector);
    } else {
      h.write_u8(0);
    }
    h.write_u8(static_cast<uint8_t>(spec.kind));
  }
}

void absorb_column_types(FingerprintHasher& h, std::span<const ColumnType> types);
// u64 root count, then every root's digest with base 0 ("kf01" if one has none).
void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast, AstDigestMemo& memo);
void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast);
void absorb_bus_endpoints(FingerprintHasher& h, std::span<const PermutationCheck> endpoints);

// The digest of a table from its column types, constraint AST and bus endpoints.
Fingerprint table_fingerprint(std::span<const ColumnType> types, const ConstraintAst& ast,
                              std::span<const PermutationCheck> endpoints, AstDigestMemo& memo);

// Column types: the expander's virtual layout when the definition has one, else its virtual
// column layout; the main table's virtual column layout.
Fingerprint chiplet_fingerprint(const ChipletDef& def);
Fingerprint chiplet_fingerprint(const ChipletDef& def, AstDigestMemo& memo);
Fingerprint chiplet_fingerprint(const Program& program);

}  // namespace zintra
