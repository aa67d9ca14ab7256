/*
 * Computes structural digests of constraint nodes bottom-up and combines them with column types
 * and bus endpoints into a table's fingerprint. hash_ast_node walks the graph with an explicit
 * stack, recording each node's state and digest in the memo, so roots that share nodes reuse the
 * work. The root functions hash a count and then the root digests in list order. The order and
 * width of the writes define the fingerprint, so changing either changes the resulting values.
 */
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

// Calls f on the child indices in operand order, which the digest depends on: a + b and b + a hash
// differently. Column and Const nodes have no children, so f is not called.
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
    // Earlier bytes have already gone to the hasher; the buffer holds just the tail.
    if (long_) {
      long_->write(std::span<const uint8_t>(buf_, len_));
      return long_->finish();
    }
    uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    size_t at = 0;
    uint8_t flags = CHUNK_START;
    // The strict comparison keeps the last block, even a full one, for the final call with the end
    // flags. An input of 100 bytes takes one 64-byte block here and leaves 36; one of 64 bytes
    // skips the loop.
    while (len_ - at > BLAKE3_BLOCK_LEN) {
      blake3_compress_in_place(cv, buf_ + at, BLAKE3_BLOCK_LEN, 0, flags);
      at += BLAKE3_BLOCK_LEN;
      // Only the first block of a chunk carries CHUNK_START.
      flags = 0;
    }
    // BLAKE3 pads a short final block with zeros and takes its true length separately.
    uint8_t last[BLAKE3_BLOCK_LEN] = {};
    std::memcpy(last, buf_ + at, len_ - at);
    blake3_compress_in_place(cv, last, static_cast<uint8_t>(len_ - at), 0,
                             flags | CHUNK_END | ROOT);
    for (unsigned i = 0; i < 8; ++i) store_le(out.data() + 4 * i, cv[i]);
    return out;
  }

 private:
  void put(const uint8_t* p, size_t n) {
    // A piece that would overflow the buffer first sends what is held to the hasher; n itself must
    // fit an empty buffer. A Sum of 31 children takes 1 + 8 + 31 * 32 = 1001 bytes and stays in
    // one chunk, while 32 children take 1033 and spill.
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
  // Stamps of an older generation read as Empty, so nothing has to be erased. The visit count is
  // kept.
  ++generation_;
  if (generation_ >> 60) {  // never in practice; keeps stamps unambiguous
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

void AstDigestMemo::bind(size_t num_nodes, uint64_t base) {
  // Only the node count and the base are compared, so a memo taken to a different AST of the same
  // size and base needs clear() first.
  if (stamps_.size() != num_nodes) {
    stamps_.assign(num_nodes, 0);
    digests_.resize(num_nodes);
    // Starting at 1 makes the zeroed stamps, which carry generation 0, read as Empty.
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
    // Past the limit the walk stops midway. An Expanded state left behind would look like a cycle
    // to a later walk, hence the clear.
    if (!memo.visit()) {
      memo.clear();  // drops the half-walked states
      return std::nullopt;
    }
    const uint32_t u = stack.back();
    const State s = memo.state(u);
    // A node can be on the stack more than once, when several parents push it before it is
    // resolved; the copies left over are dropped here.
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
      // Marked before its children are examined, so that a node listing itself is caught too.
      memo.set(u, State::Expanded);
      for_each_child(n, [&](uint32_t c) {
        check(c < num_nodes, INDEX_FAILURE);
        const State child_state = memo.state(c);
        // Expanded nodes that are not yet resolved are the ancestors of the current one, so
        // meeting one as a child closes a loop. A Pushed child is no cycle: it is pushed again to
        // be resolved above this node.
        check(child_state != State::Expanded, CYCLE_FAILURE);
        if (child_state == State::Missing) {
          missing = true;
        } else if (child_state != State::Done) {
          memo.set(c, State::Pushed);
          stack.push_back(c);
        }
      });
      // The node stays below its children and comes up again as Expanded once they are resolved.
      if (!missing) continue;
      // mark counts the node itself, so this drops it with the children just pushed. Those keep
      // the state Pushed, which lets another parent push them again.
      stack.resize(mark - 1);
      memo.set(u, State::Missing);
      continue;
    }
    // Here the node is a leaf or its children are all Done or Missing, so their digests can be
    // read.
    stack.pop_back();
    bool missing = false;
    for_each_child(n, [&](uint32_t c) { missing |= memo.state(c) == State::Missing; });
    // Settled before hashing, because col_index - base would wrap around below the base.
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
        // Relative to the base, column 12 under base 10 hashes as 2, so the same constraints
        // shifted to other columns get the same digest.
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
        // The child count goes ahead of the digests. Add and Mul go straight to the default case
        // and differ by their kind byte.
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
  // The sum is tested for overflow before it is compared. With 5 roots, start 3 and n 2 are
  // accepted, while n 3 ends at 6 and gives none.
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
  // A fresh memo still shares nodes among the roots of this one call.
  AstDigestMemo memo;
  return hash_ast_roots(ast, start, n, base, memo);
}

void absorb_column_types(FingerprintHasher& h, std::span<const ColumnType> types) {
  write_column_types(h, types);
}

void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast, AstDigestMemo& memo) {
  h.write_u64(ast.roots.size());
  for (uint32_t root : ast.roots) {
    std::optional<Fingerprint> d = hash_ast_node(ast, root, memo, 0);
    // No column lies below base 0, so a digest can be absent here only when the memo's visit limit
    // has been passed.
    check(d.has_value(), "kf01");
    h.write(*d);
  }
}

void absorb_ast_roots(FingerprintHasher& h, const ConstraintAst& ast) {
  AstDigestMemo memo;
  absorb_ast_roots(h, ast, memo);
}

void absorb_bus_endpoints(FingerprintHasher& h, std::span<const PermutationCheck> endpoints) {
  write_bus_endpoints(h, endpoints);
}

Fingerprint table_fingerprint(std::span<const ColumnType> types, const ConstraintAst& ast,
                              std::span<const PermutationCheck> endpoints, AstDigestMemo& memo) {
  FingerprintHasher h;
  // The tag opens the stream, separating these digests from other uses of the hash.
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

}  // namespace zintra
