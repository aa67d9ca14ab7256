#include "chiplets/fingerprint.h"

#include <algorithm>
#include <cstring>

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/felt16.h"

// blake3_compress_in_place, an internal routine of the reference BLAKE3 library, from its own
// private header (C only, so included last, with C linkage).
extern "C" {
#include "blake3_impl.h"
}

namespace zintra {
namespace {

constexpr std::string_view INDEX_FAILURE = "constraint AST node index out of range";
constexpr std::string_view CYCLE_FAILURE = "constraint AST node reaches itself";

template <class F>
void for_each_child(const AstNode& n, F&& f) {
  switch (n.kind()) {
    case AstNode::Kind::Add: {
      const auto& a = *n.as<AstNode::Add>();
      f(a.left);
      f(a.right);
      break;
    }
    case AstNode::Kind::Mul: {
      const auto& m = *n.as<AstNode::Mul>();
      f(m.left);
      f(m.right);
      break;
    }
    case AstNode::Kind::Scale:
      f(n.as<AstNode::Scale>()->child);
      break;
    case AstNode::Kind::Sum:
      for (uint32_t c : n.as<AstNode::Sum>()->children) f(c);
      break;
    default:
      break;
  }
}

// A node's digest input: kind byte, payload, child digests. Inputs of one chunk at most are
// hashed block by block straight through the compression function (the BLAKE3 value of a
// one-chunk input), longer ones through the hasher.
class NodeInput {
 public:
  void u8(uint8_t v) { put(&v, 1); }
  void u32(uint32_t v) {
    uint8_t le[4];
    store_le(le, v);
    put(le, 4);
  }
  void u64(uint64_t v) {
    uint8_t le[8];
    store_le(le, v);
    put(le, 8);
  }
  void felt(B128 stored) { put(to_felt16(stored).bytes, 16); }
  void digest(const Fingerprint& d) { put(d.data(), d.size()); }

  Fingerprint finish() {
    Fingerprint out;
    if (long_) {
      long_->write(std::span<const uint8_t>(buf_, len_));
      return long_->finish();
    }
    uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    size_t at = 0;
    uint8_t flags = CHUNK_START;
    while (len_ - at > BLAKE3_BLOCK_LEN) {
      blake3_compress_in_place(cv, buf_ + at, BLAKE3_BLOCK_LEN, 0, flags);
      at += BLAKE3_BLOCK_LEN;
      flags = 0;
    }
    uint8_t last[BLAKE3_BLOCK_LEN] = {};
    std::memcpy(last, buf_ + at, len_ - at);
    blake3_compress_in_place(cv, last, static_cast<uint8_t>(len_ - at), 0,
                             flags | CHUNK_END | ROOT);
    for (unsigned i = 0; i < 8; ++i) store_le(out.data() + 4 * i, cv[i]);
    return out;
  }

 private:
  void put(const uint8_t* p, size_t n) {
    if (len_ + n > sizeof buf_) {
      if (!long_) long_.emplace();
      long_->write(std::span<const uint8_t>(buf_, len_));
      len_ = 0;
    }
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }

  uint8_t buf_[BLAKE3_CHUNK_LEN];
  size_t len_ = 0;
  std::optional<FingerprintHasher> long_;  // once the input outgrows one chunk
};

}  // namespace

void FingerprintHasher::write_u32(uint32_t v) {
  uint8_t le[4];
  store_le(le, v);
  write(le);
}

void FingerprintHasher::write_u64(uint64_t v) {
  uint8_t le[8];
  store_le(le, v);
  write(le);
}

void FingerprintHasher::write_felt(B128 stored) { write(to_felt16(stored).bytes); }

Fingerprint FingerprintHasher::finish() {
  Fingerprint out;
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

void AstDigestMemo::clear() {
  ++generation_;
  if (generation_ >> 60) {  // never in practice; keeps stamps unambiguous
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

void AstDigestMemo::bind(size_t num_nodes, uint64_t base) {
  if (stamps_.size() != num_nodes) {
    stamps_.assign(num_nodes, 0);
    digests_.resize(num_nodes);
    generation_ = 1;
    base_ = base;
  } else if (base != base_) {
    clear();
    base_ = base;
  }
}

std::optional<Fingerprint> hash_ast_node(const ConstraintAst& ast, uint32_t node,
                                         AstDigestMemo& memo, uint64_t base) {
  using State = AstDigestMemo::State;
  const size_t num_nodes = ast.nodes.size();
  check(node < num_nodes, INDEX_FAILURE);
  memo.bind(num_nodes, base);
  std::vector<uint32_t>& stack = memo.stack_;
  stack.assign(1, node);
  while (!stack.empty()) {
    if (!memo.visit()) {
      memo.clear();  // drops the half-walked states
      return std::nullopt;
    }
    const uint32_t u = stack.back();
    const State s = memo.state(u);
    if (s == State::Done || s == State::Missing) {
      stack.pop_back();
      continue;
    }
    const AstNode& n = ast.nodes[u];
    const AstNode::Kind kind = n.kind();
    if (s != State::Expanded && kind != AstNode::Kind::Column && kind != AstNode::Kind::Const) {
      // First visit of an inner node: its unresolved children go on top of it.
      const size_t mark = stack.size();
      bool missing = false;
      memo.set(u, State::Expanded);
      for_each_child(n, [&](uint32_t c) {
        check(c < num_nodes, INDEX_FAILURE);
        const State child_state = memo.state(c);
        check(child_state != State::Expanded, CYCLE_FAILURE);
        if (child_state == State::Missing) {
          missing = true;
        } else if (child_state != State::Done) {
          memo.set(c, State::Pushed);
          stack.push_back(c);
        }
      });
      if (!missing) continue;
      stack.resize(mark - 1);
      memo.set(u, State::Missing);
      continue;
    }
    stack.pop_back();
    bool missing = false;
    for_each_child(n, [&](uint32_t c) { missing |= memo.state(c) == State::Missing; });
    if (kind == AstNode::Kind::Column && n.as<AstNode::Column>()->col_index < base) missing = true;
    if (missing) {
      memo.set(u, State::Missing);
      continue;
    }
    NodeInput h;
    h.u8(static_cast<uint8_t>(kind));
    switch (kind) {
      case AstNode::Kind::Column: {
        const auto& c = *n.as<AstNode::Column>();
        h.u32(static_cast<uint32_t>(c.col_index - base));
        h.u8(c.next_row ? 1 : 0);
        break;
      }
      case AstNode::Kind::Const:
        h.felt(n.as<AstNode::Const>()->value);
        break;
      case AstNode::Kind::Scale:
        h.felt(n.as<AstNode::Scale>()->scalar);
        h.digest(memo.digests_[n.as<AstNode::Scale>()->child]);
        break;
      case AstNode::Kind::Sum:
        h.u64(n.as<AstNode::Sum>()->children.size());
        [[fallthrough]];
      default:
        for_each_child(n, [&](uint32_t c) { h.digest(memo.digests_[c]); });
        break;
    }
    memo.digests_[u] = h.finish();
    memo.set(u, State::Done);
  }
  if (memo.state(node) != State::Done) return std::nullopt;
  return memo.digests_[node];
}

std::optional<Fingerprint> hash_ast_roots(const ConstraintAst& ast, uint64_t start, uint64_t n,
                                          uint64_t base, AstDigestMemo& memo) {
  uint64_t end = 0;
  if (__builtin_add_overflow(start, n, &end) || end > ast.roots.size()) return std::nullopt;
  FingerprintHasher h;
  h.write_u64(n);
  for (uint64_t i = start; i < end; ++i) {
    std::optional<Fingerprint> d = hash_ast_node(ast, ast.roots[i], memo, base);
    if (!d) return std::nullopt;
    h.write(*d);
  }
  return h.finish();
}

std::optional<Fingerprint> hash_ast_roots(const ConstraintAst& ast, uint64_t start, uint64_t n,
                                          uint64_t base) {
  AstDigestMemo memo;
  return hash_ast_roots(ast, start, n, base, memo);
}

namespace {

// Bytes written as a FingerprintHasher would hash them.
class ByteSink {
 public:
  explicit ByteSink(std::vector<uint8_t>& out) : out_(out) {}
  void write(std::span<const uint8_t> bytes) { put(bytes.data(), bytes.size()); }
  void write(std::string_view text) { put(text.data(), text.size()); }
  void write_u8(uint8_t v) { out_.push_back(v); }
  void write_u32(uint32_t v) {
    uint8_t le[4];
    store_le(le, v);
    write(le);
  }
  void write_u64(uint64_t v) {
    uint8_t le[8];
    store_le(le, v);
    write(le);
  }
  void write_felt(B128 stored) { write(to_felt16(stored).bytes); }

 private:
  void put(const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = out_.size();
    out_.resize(at + n);
    std::memcpy(out_.data() + at, p, n);
  }

  std::vector<uint8_t>& out_;
};

template <class Sink>
void write_column_types(Sink& h, std::span<const ColumnType> types) {
  h.write_u64(types.size());
  for (ColumnType t : types) h.write_u8(static_cast<uint8_t>(t));
}

template <class Sink>
void write_bus_endpoints(Sink& h, std::span<const PermutationCheck> endpoints);

}  // namespace

void absorb_column_types(FingerprintHasher& h, std::span<const ColumnType> types) {
  write_column_types(h, types);
}

void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast, AstDigestMemo& memo) {
  h.write_u64(ast.roots.size());
  for (uint32_t root : ast.roots) {
    std::optional<Fingerprint> d = hash_ast_node(ast, root, memo, 0);
    check(d.has_value(), "kf01");
    h.write(*d);
  }
}

void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast) {
  AstDigestMemo memo;
  absorb_ast_roots(h, ast, memo);
}

namespace {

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

}  // namespace

void absorb_bus_endpoints(FingerprintHasher& h, std::span<const PermutationCheck> endpoints) {
  write_bus_endpoints(h, endpoints);
}

Fingerprint table_fingerprint(std::span<const ColumnType> types, const ConstraintAst& ast,
                              std::span<const PermutationCheck> endpoints, AstDigestMemo& memo) {
  FingerprintHasher h;
  h.write(FINGERPRINT_TAG);
  absorb_column_types(h, types);
  absorb_ast_roots(h, ast, memo);
  absorb_bus_endpoints(h, endpoints);
  return h.finish();
}

Fingerprint chiplet_fingerprint(const ChipletDef& def, AstDigestMemo& memo) {
  return table_fingerprint(def.effective_virtual_layout(), def.constraint_ast,
                           def.permutation_checks, memo);
}

Fingerprint chiplet_fingerprint(const ChipletDef& def) {
  AstDigestMemo memo;
  return chiplet_fingerprint(def, memo);
}

Fingerprint chiplet_fingerprint(const Program& program) {
  AstDigestMemo memo;
  return table_fingerprint(program.virtual_column_layout, program.constraint_ast,
                           program.permutation_checks, memo);
}

std::vector<uint8_t> table_encoding(std::span<const ColumnType> types, const ConstraintAst& ast,
                                    std::span<const PermutationCheck> endpoints) {
  std::vector<uint8_t> out;
  ByteSink sink(out);
  write_column_types(sink, types);
  sink.write_u64(ast.nodes.size());
  // The nodes through a cursor: room for the largest node without a Sum's children is made
  // before each node, room for those children before them.
  constexpr size_t NODE_MAX = 1 + 16 + 8;
  size_t at = out.size();
  auto room = [&](size_t n) {
    if (out.size() - at < n) out.resize(std::max(2 * out.size(), at + n + 16 * ast.nodes.size()));
  };
  auto put = [&](const void* p, size_t n) {
    std::memcpy(out.data() + at, p, n);
    at += n;
  };
  auto put_u32 = [&](uint32_t v) {
    store_le(out.data() + at, v);
    at += 4;
  };
  auto put_u64 = [&](uint64_t v) {
    store_le(out.data() + at, v);
    at += 8;
  };
  for (const AstNode& n : ast.nodes) {
    room(NODE_MAX);
    const AstNode::Kind kind = n.kind();
    out[at++] = static_cast<uint8_t>(kind);
    switch (kind) {
      case AstNode::Kind::Column: {
        const auto& c = *n.as<AstNode::Column>();
        put_u64(c.col_index);
        out[at++] = c.next_row ? 1 : 0;
        break;
      }
      case AstNode::Kind::Const:
        put(to_felt16(n.as<AstNode::Const>()->value).bytes, 16);
        break;
      case AstNode::Kind::Add:
        put_u32(n.as<AstNode::Add>()->left);
        put_u32(n.as<AstNode::Add>()->right);
        break;
      case AstNode::Kind::Mul:
        put_u32(n.as<AstNode::Mul>()->left);
        put_u32(n.as<AstNode::Mul>()->right);
        break;
      case AstNode::Kind::Scale:
        put(to_felt16(n.as<AstNode::Scale>()->scalar).bytes, 16);
        put_u32(n.as<AstNode::Scale>()->child);
        break;
      case AstNode::Kind::Sum: {
        const std::vector<uint32_t>& children = n.as<AstNode::Sum>()->children;
        put_u64(children.size());
        room(4 * children.size());
        for (uint32_t c : children) put_u32(c);
        break;
      }
    }
  }
  out.resize(at);
  sink.write_u64(ast.roots.size());
  for (uint32_t root : ast.roots) sink.write_u32(root);
  write_bus_endpoints(sink, endpoints);
  return out;
}

Fingerprint TableFingerprintCache::get(std::span<const ColumnType> types, const ConstraintAst& ast,
                                       std::span<const PermutationCheck> endpoints,
                                       AstDigestMemo& memo) {
  std::vector<uint8_t> key = table_encoding(types, ast, endpoints);
  std::vector<std::shared_ptr<const Entry>> seen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    seen = entries_;
  }
  // Compared outside the lock: entries are never changed once stored.
  for (const std::shared_ptr<const Entry>& e : seen) {
    if (e->key != key) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++hits_;
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it != entries_.end()) std::rotate(entries_.begin(), it, it + 1);
    return e->value;
  }
  auto entry = std::make_shared<Entry>();
  entry->value = table_fingerprint(types, ast, endpoints, memo);
  entry->key = std::move(key);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (capacity_ == 0) return entry->value;
  if (entries_.size() >= capacity_) entries_.resize(capacity_ - 1);
  entries_.insert(entries_.begin(), entry);
  return entry->value;
}

uint64_t TableFingerprintCache::hits() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

TableFingerprintCache& TableFingerprintCache::shared() {
  static TableFingerprintCache cache(8);
  return cache;
}

}  // namespace zintra
