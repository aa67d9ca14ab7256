#include "chiplets/fingerprint_cache.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/little_endian.h"
#include "field/felt16.h"

namespace zintra {
namespace {

// Bytes staged in runs of a few KB, handed to the derived sink's take(bytes, count) a run at a
// time, with the hasher's writes; a node is written in place through room().
template <class Sink>
class StagedWrites {
 public:
  static constexpr size_t RUN = 4096;

  // Space for n <= RUN bytes at the end of the run; advance(k) keeps k of them.
  uint8_t* room(size_t n) {
    if (n > RUN - len_) flush();
    return buf_ + len_;
  }
  void advance(size_t k) { len_ += k; }
  void flush() {
    if (len_ != 0) sink().take(buf_, len_);
    len_ = 0;
  }

  void put(const void* p, size_t n) {
    if (n > RUN) {
      flush();
      sink().take(static_cast<const uint8_t*>(p), n);
      return;
    }
    std::memcpy(room(n), p, n);
    advance(n);
  }
  void write(std::span<const uint8_t> bytes) { put(bytes.data(), bytes.size()); }
  void write(std::string_view text) { put(text.data(), text.size()); }
  void write_u8(uint8_t v) { put(&v, 1); }
  void write_u32(uint32_t v) {
    store_le(room(4), v);
    advance(4);
  }
  void write_u64(uint64_t v) {
    store_le(room(8), v);
    advance(8);
  }
  void write_felt(B128 stored) { put(to_felt16(stored).bytes, 16); }

 private:
  Sink& sink() { return static_cast<Sink&>(*this); }

  uint8_t buf_[RUN];
  size_t len_ = 0;
};

// Appends the encoding, giving up (and dropping what it holds) past `limit` bytes.
class EncodingWriter : public StagedWrites<EncodingWriter> {
 public:
  explicit EncodingWriter(size_t limit) : limit_(limit) {}
  void take(const uint8_t* p, size_t n) {
    if (over_) return;
    if (n > limit_ - out_.size()) {
      over_ = true;
      out_ = {};
      return;
    }
    out_.insert(out_.end(), p, p + n);
  }
  bool stopped() const { return over_; }
  // The whole encoding in a buffer of its own length, or none past the limit.
  std::optional<std::vector<uint8_t>> finish() {
    flush();
    if (over_) return std::nullopt;
    return std::vector<uint8_t>(out_.begin(), out_.end());
  }

 private:
  std::vector<uint8_t> out_;
  size_t limit_;
  bool over_ = false;
};

// Compares the encoding with a stored one as it is written, up to the first difference.
class EncodingMatcher : public StagedWrites<EncodingMatcher> {
 public:
  explicit EncodingMatcher(std::span<const uint8_t> stored) : stored_(stored) {}
  void take(const uint8_t* p, size_t n) {
    if (differs_) return;
    if (n > stored_.size() - at_ || std::memcmp(stored_.data() + at_, p, n) != 0) {
      differs_ = true;
      return;
    }
    at_ += n;
  }
  bool stopped() const { return differs_; }
  bool finish() {
    flush();
    return !differs_ && at_ == stored_.size();
  }

 private:
  std::span<const uint8_t> stored_;
  size_t at_ = 0;
  bool differs_ = false;
};

constexpr size_t NODE_MAX = 1 + 16 + 8;  // a node's bytes but a Sum's children
constexpr size_t CHILD_RUN = 256;        // Sum children written per room

// One node: its kind byte and payload (child indices as numbered).
template <class Sink>
void write_node(Sink& s, const AstNode& n) {
  uint8_t* const start = s.room(NODE_MAX);
  uint8_t* at = start;
  const auto u32 = [&](uint32_t v) {
    store_le(at, v);
    at += 4;
  };
  const auto felt = [&](B128 v) {
    std::memcpy(at, to_felt16(v).bytes, 16);
    at += 16;
  };
  const AstNode::Kind kind = n.kind();
  *at++ = static_cast<uint8_t>(kind);
  switch (kind) {
    case AstNode::Kind::Column:
      store_le(at, n.as<AstNode::Column>()->col_index);
      at += 8;
      *at++ = n.as<AstNode::Column>()->next_row ? 1 : 0;
      break;
    case AstNode::Kind::Const:
      felt(n.as<AstNode::Const>()->value);
      break;
    case AstNode::Kind::Add:
      u32(n.as<AstNode::Add>()->left);
      u32(n.as<AstNode::Add>()->right);
      break;
    case AstNode::Kind::Mul:
      u32(n.as<AstNode::Mul>()->left);
      u32(n.as<AstNode::Mul>()->right);
      break;
    case AstNode::Kind::Scale:
      felt(n.as<AstNode::Scale>()->scalar);
      u32(n.as<AstNode::Scale>()->child);
      break;
    case AstNode::Kind::Sum: {
      const std::vector<uint32_t>& children = n.as<AstNode::Sum>()->children;
      store_le(at, uint64_t{children.size()});
      s.advance(at + 8 - start);
      for (size_t i = 0; i < children.size(); i += CHILD_RUN) {
        const size_t k = std::min(CHILD_RUN, children.size() - i);
        uint8_t* run = s.room(4 * k);
        for (size_t j = 0; j < k; ++j) store_le(run + 4 * j, children[i + j]);
        s.advance(4 * k);
      }
      return;
    }
  }
  s.advance(at - start);
}

// Column types, u64 node count and the nodes, u64 root count and the roots as u32, the bus
// endpoints as the fingerprint hashes them; a sink that stops ends the walk early.
template <class Sink>
void write_encoding(Sink& s, std::span<const ColumnType> types, const ConstraintAst& ast,
                    std::span<const PermutationCheck> endpoints) {
  write_column_types(s, types);
  s.write_u64(ast.nodes.size());
  for (const AstNode& n : ast.nodes) {
    if (s.stopped()) return;
    write_node(s, n);
  }
  s.write_u64(ast.roots.size());
  for (uint32_t root : ast.roots) {
    if (s.stopped()) return;
    s.write_u32(root);
  }
  write_bus_endpoints(s, endpoints);
}

}  // namespace

std::vector<uint8_t> table_encoding(std::span<const ColumnType> types, const ConstraintAst& ast,
                                    std::span<const PermutationCheck> endpoints) {
  EncodingWriter w(SIZE_MAX);
  write_encoding(w, types, ast, endpoints);
  return *w.finish();
}

Fingerprint TableFingerprintCache::get(std::span<const ColumnType> types, const ConstraintAst& ast,
                                       std::span<const PermutationCheck> endpoints,
                                       AstDigestMemo& memo) {
  std::vector<std::shared_ptr<const Entry>> seen;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    seen = entries_;
  }
  // Compared outside the lock: entries are never changed once stored.
  for (const std::shared_ptr<const Entry>& e : seen) {
    EncodingMatcher m(e->key);
    write_encoding(m, types, ast, endpoints);
    if (!m.finish()) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++hits_;
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it != entries_.end()) std::rotate(entries_.begin(), it, it + 1);
    return e->value;
  }
  const Fingerprint value = table_fingerprint(types, ast, endpoints, memo);
  if (max_entries_ == 0) return value;
  EncodingWriter w(max_bytes_);
  write_encoding(w, types, ast, endpoints);
  if (std::optional<std::vector<uint8_t>> key = w.finish())
    store(std::make_shared<const Entry>(Entry{std::move(*key), value}));
  return value;
}

void TableFingerprintCache::store(std::shared_ptr<const Entry> entry) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Another caller may have stored the same table since this one looked.
  for (const std::shared_ptr<const Entry>& e : entries_)
    if (e->value == entry->value && e->key == entry->key) return;
  bytes_ += entry->key.size();
  entries_.insert(entries_.begin(), std::move(entry));
  while (entries_.size() > max_entries_ || bytes_ > max_bytes_) {
    bytes_ -= entries_.back()->key.size();
    entries_.pop_back();
  }
}

uint64_t TableFingerprintCache::hits() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

size_t TableFingerprintCache::entries() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t TableFingerprintCache::stored_bytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

TableFingerprintCache& TableFingerprintCache::shared() {
  static TableFingerprintCache cache(SHARED_FINGERPRINT_ENTRIES, SHARED_FINGERPRINT_BYTES);
  return cache;
}

}  // namespace zintra
