/*
 * Interns the reachable nodes of a definition's constraint AST into numbered classes, then decides
 * whether another table has the same trees by walking it against those classes. Building is one
 * ascending pass through FormBuilder, so a child's class exists before its parent needs it. Both
 * comparisons seed a stack with (table node, class) pairs for the roots and share one walk; they
 * differ in where pairings are recorded, a vector made for the call or stamps kept in a FormMemo.
 */
#include "chiplets/fingerprint_form.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "chiplets/fingerprint.h"
#include "core/abort.h"
#include "core/little_endian.h"
#include "core/publish_once.h"
#include "field/felt16.h"
#include "statement/table_shape.h"

namespace zintra {
namespace {

constexpr uint32_t NO_CLASS = UINT32_MAX;
constexpr std::string_view INDEX_FAILURE = "constraint AST node index out of range";

// Bytes written as a FingerprintHasher would hash them.
class ByteSink {
 public:
  void write(std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
  void write(std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
  void write_u8(uint8_t v) { out.push_back(v); }
  void write_u64(uint64_t v) {
    uint8_t le[8];
    store_le(le, v);
    write(le);
  }
  void write_felt(B128 stored) { write(to_felt16(stored).bytes); }

  std::vector<uint8_t> out;
};

std::vector<uint8_t> endpoint_bytes(std::span<const PermutationCheck> endpoints) {
  ByteSink sink;
  write_bus_endpoints(sink, endpoints);
  return std::move(sink.out);
}

// The classes of a whole table's nodes, for one comparison.
struct DenseClasses {
  std::vector<uint32_t>& classes;
  uint32_t get(uint32_t node) const { return classes[node]; }
  void set(uint32_t node, uint32_t c) { classes[node] = c; }
};

// The classes of a run's nodes, kept in a memo across runs.
struct StampedClasses {
  // Class 5 set in generation 3 is stored as 0x300000005, and once the generation is 4 it reads as
  // NO_CLASS. Generations start at 1, so a zeroed stamp is unpaired.
  std::vector<uint64_t>& stamps;
  uint64_t generation;
  uint32_t get(uint32_t node) const {
    return (stamps[node] >> 32) == generation ? static_cast<uint32_t>(stamps[node]) : NO_CLASS;
  }
  void set(uint32_t node, uint32_t c) { stamps[node] = generation << 32 | c; }
};

}  // namespace

// The result refers to the definition's data, so def has to outlive it.
FingerprintedTable fingerprinted(const ChipletDef& def) {
  return {def.effective_virtual_layout(), def.constraint_ast, def.permutation_checks};
}

FingerprintedTable fingerprinted(const Program& program) {
  return {program.virtual_column_layout, program.constraint_ast, program.permutation_checks};
}

// Pairings hold for one column base: column 7 repeats index 2 under base 5 but index 1 under base
// 6, so a new base drops them. Only the node count and base are compared, so a memo has to stay
// with one table and one form.
void FormMemo::bind(size_t num_nodes, uint64_t base) {
  if (stamps_.size() != num_nodes) {
    stamps_.assign(num_nodes, 0);
    generation_ = 1;
    base_ = base;
  } else if (base != base_) {
    forget();
    base_ = base;
  }
}

void FormMemo::forget() {
  if (++generation_ >> 31) {  // never in practice; keeps stamps unambiguous
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

// Interns a definition's nodes, children first, into a form: a node whose kind, payload and
// child classes equal a class's gets that class.
class FormBuilder {
 public:
  // At least two more slots exist than classes, so a probe ends at a free one: 6 classes ask for 6
  // + 2 + 2 = 10 slots and get 16. The shift then leaves the top 4 bits of a hash as the slot.
  FormBuilder(FingerprintForm& form, size_t max_classes)
      : f_(form), slots_(std::bit_ceil(max_classes + max_classes / 3 + 2), 0) {
    shift_ = 64 - std::countr_zero(slots_.size());
  }

  // Child indices become child classes before the lookup, so comparing one level compares whole
  // trees. Nodes Column 3, Column 3, Add(0, 1), Add(1, 0) get classes 0, 0, 1, 1. Operand order
  // counts: Add of classes 0 and 1 is not Add of 1 and 0.
  uint32_t intern(const AstNode& n, const std::vector<uint32_t>& classes) {
    Key key{n.kind()};
    switch (key.kind) {
      case AstNode::Kind::Column:
        key.a = static_cast<uint32_t>(n.as<AstNode::Column>()->col_index);
        key.b = n.as<AstNode::Column>()->next_row ? 1 : 0;
        break;
      case AstNode::Kind::Const:
        key.felt = n.as<AstNode::Const>()->value;
        break;
      case AstNode::Kind::Add:
        key.a = classes[n.as<AstNode::Add>()->left];
        key.b = classes[n.as<AstNode::Add>()->right];
        break;
      case AstNode::Kind::Mul:
        key.a = classes[n.as<AstNode::Mul>()->left];
        key.b = classes[n.as<AstNode::Mul>()->right];
        break;
      case AstNode::Kind::Scale:
        key.felt = n.as<AstNode::Scale>()->scalar;
        key.b = classes[n.as<AstNode::Scale>()->child];
        break;
      case AstNode::Kind::Sum:
        // slot_of and same read a Sum's children from this scratch list, not from the key, so it
        // is filled before either runs.
        children_.clear();
        for (uint32_t c : n.as<AstNode::Sum>()->children) children_.push_back(classes[c]);
        key.a = static_cast<uint32_t>(children_.size());
        break;
    }
    const size_t mask = slots_.size() - 1;
    size_t at = slot_of(key);
    for (; slots_[at] != 0; at = (at + 1) & mask) {
      if (same(slots_[at] - 1, key)) return slots_[at] - 1;
    }
    const auto c = static_cast<uint32_t>(f_.kinds_.size());
    FingerprintForm::Node node{key.a, key.b};
    if (key.kind == AstNode::Kind::Const || key.kind == AstNode::Kind::Scale) {
      node.a = static_cast<uint32_t>(f_.felts_.size());
      f_.felts_.push_back(key.felt);
    } else if (key.kind == AstNode::Kind::Sum) {
      node.b = static_cast<uint32_t>(f_.sum_children_.size());
      f_.sum_children_.insert(f_.sum_children_.end(), children_.begin(), children_.end());
    }
    f_.kinds_.push_back(key.kind);
    f_.nodes_.push_back(node);
    slots_[at] = c + 1;
    return c;
  }

 private:
  struct Key {
    AstNode::Kind kind;
    uint32_t a = 0;
    uint32_t b = 0;
    B128 felt{};
  };

  size_t slot_of(const Key& key) const {
    uint64_t h = (uint64_t{key.a} << 32 | key.b) * 0x9e3779b97f4a7c15ull;
    h = (h ^ key.felt.lo ^ static_cast<uint64_t>(key.kind)) * 0xc2b2ae3d27d4eb4full;
    h = (h ^ key.felt.hi) * 0x9e3779b97f4a7c15ull;
    if (key.kind == AstNode::Kind::Sum) {
      for (uint32_t c : children_) h = (h ^ c) * 0x9e3779b97f4a7c15ull;
    }
    return static_cast<size_t>(h >> shift_);
  }

  bool same(uint32_t c, const Key& key) const {
    if (f_.kinds_[c] != key.kind) return false;
    const FingerprintForm::Node& n = f_.nodes_[c];
    switch (key.kind) {
      case AstNode::Kind::Const:
        return f_.felts_[n.a] == key.felt;
      case AstNode::Kind::Scale:
        return f_.felts_[n.a] == key.felt && n.b == key.b;
      case AstNode::Kind::Sum:
        // The count is compared first, which keeps std::equal inside the stored run. n.b is a
        // position, not part of the tree, so it is left out.
        return n.a == key.a &&
               std::equal(children_.begin(), children_.end(), f_.sum_children_.begin() + n.b);
      default:
        return n.a == key.a && n.b == key.b;
    }
  }

  FingerprintForm& f_;
  std::vector<uint32_t> slots_;  // open addressing: class + 1, 0 when free
  unsigned shift_ = 63;
  std::vector<uint32_t> children_;  // a Sum's child classes
};

std::optional<FingerprintForm> FingerprintForm::of(const FingerprintedTable& def) {
  const ConstraintAst& ast = def.ast;
  const size_t n = ast.nodes.size();
  // Covers unreached nodes too. c < u also keeps child indices below n, which the marking pass
  // relies on when it indexes by child.
  for (uint32_t u = 0; u < n; ++u) {
    bool ordered = true;
    for_each_ast_child(ast.nodes[u], [&](uint32_t c) { ordered &= c < u; });
    if (!ordered) return std::nullopt;
  }
  std::vector<uint8_t> reached(n, 0);
  for (uint32_t r : ast.roots) {
    if (r >= n) return std::nullopt;
    reached[r] = 1;
  }
  size_t count = 0;
  // Going down, a node's parents are seen before it, so its mark is final when read. The count
  // bounds the number of classes and sizes the builder's slots.
  for (size_t u = n; u-- > 0;) {
    if (!reached[u]) continue;
    ++count;
    for_each_ast_child(ast.nodes[u], [&](uint32_t c) { reached[c] = 1; });
  }

  FingerprintForm f;
  f.counts_ = def.counts();
  for (ColumnType t : def.types) f.types_.push_back(static_cast<uint8_t>(t));
  f.endpoints_ = endpoint_bytes(def.endpoints);
  {
    FormBuilder builder(f, count);
    std::vector<uint32_t> classes(n, NO_CLASS);
    for (uint32_t u = 0; u < n; ++u) {
      if (reached[u]) classes[u] = builder.intern(ast.nodes[u], classes);
    }
    for (uint32_t r : ast.roots) f.root_classes_.push_back(classes[r]);
  }
  f.kinds_.shrink_to_fit();
  f.nodes_.shrink_to_fit();
  f.felts_.shrink_to_fit();
  f.sum_children_.shrink_to_fit();
  return f;
}

// Each pair claims that table node u repeats class c; popping it checks one level and pushes the
// claims for its children. On false, the recorded pairings may include claims never confirmed.
template <class ClassOf>
bool FingerprintForm::walk(const ConstraintAst& ast, uint64_t base, ClassOf&& class_of,
                           std::vector<std::pair<uint32_t, uint32_t>>& stack, uint64_t& steps,
                           uint64_t step_limit) const {
  const size_t n = ast.nodes.size();
  while (!stack.empty()) {
    if (++steps > step_limit) return false;
    const auto [u, c] = stack.back();
    stack.pop_back();
    // The table's AST has not been through the ordering test in of, so the index is checked before
    // class_of reads with it.
    check(u < n, INDEX_FAILURE);
    const uint32_t seen = class_of.get(u);
    if (seen != NO_CLASS) {
      if (seen != c) return false;
      continue;
    }
    // Recorded before the children are examined. A child class is numbered below its parent's, so
    // if the table's nodes formed a cycle, the node would come round with a lower class and fail
    // above.
    class_of.set(u, c);
    const AstNode& t = ast.nodes[u];
    if (t.kind() != kinds_[c]) return false;
    const Node& f = nodes_[c];
    switch (t.kind()) {
      case AstNode::Kind::Column: {
        const auto& col = *t.as<AstNode::Column>();
        // The first test guards the subtraction, which would wrap. Under base 10, column 12
        // repeats index 2 and column 9 is refused.
        if (col.col_index < base || static_cast<uint32_t>(col.col_index - base) != f.a ||
            (col.next_row ? 1u : 0u) != f.b) {
          return false;
        }
        break;
      }
      case AstNode::Kind::Const:
        if (t.as<AstNode::Const>()->value != felts_[f.a]) return false;
        break;
      case AstNode::Kind::Add:
        stack.emplace_back(t.as<AstNode::Add>()->left, f.a);
        stack.emplace_back(t.as<AstNode::Add>()->right, f.b);
        break;
      case AstNode::Kind::Mul:
        stack.emplace_back(t.as<AstNode::Mul>()->left, f.a);
        stack.emplace_back(t.as<AstNode::Mul>()->right, f.b);
        break;
      case AstNode::Kind::Scale:
        if (t.as<AstNode::Scale>()->scalar != felts_[f.a]) return false;
        stack.emplace_back(t.as<AstNode::Scale>()->child, f.b);
        break;
      case AstNode::Kind::Sum: {
        const std::vector<uint32_t>& children = t.as<AstNode::Sum>()->children;
        if (children.size() != f.a) return false;
        for (size_t i = 0; i < children.size(); ++i)
          stack.emplace_back(children[i], sum_children_[f.b + i]);
        break;
      }
    }
  }
  return true;
}

bool FingerprintForm::matches(const FingerprintedTable& table, uint64_t& work) const {
  // Equal counts also keep the type and root indexing below in range.
  if (table.counts() != counts_) return false;
  for (size_t i = 0; i < types_.size(); ++i) {
    if (static_cast<uint8_t>(table.types[i]) != types_[i]) return false;
  }
  if (endpoint_bytes(table.endpoints) != endpoints_) return false;
  const ConstraintAst& ast = table.ast;
  std::vector<uint32_t> classes(ast.nodes.size(), NO_CLASS);
  std::vector<std::pair<uint32_t, uint32_t>> stack;
  for (size_t i = ast.roots.size(); i-- > 0;) stack.emplace_back(ast.roots[i], root_classes_[i]);
  uint64_t steps = 0;
  const bool same = walk(ast, 0, DenseClasses{classes}, stack, steps, UINT64_MAX);
  work += steps;
  return same;
}

bool FingerprintForm::repeats_roots(const ConstraintAst& ast, uint64_t start, uint64_t base,
                                    FormMemo& memo) const {
  uint64_t end = 0;
  // A start near the top of the 64-bit range would wrap to a small end; the overflow test refuses
  // it.
  if (__builtin_add_overflow(start, counts_.roots, &end) || end > ast.roots.size()) return false;
  memo.bind(ast.nodes.size(), base);
  std::vector<std::pair<uint32_t, uint32_t>>& stack = memo.stack_;
  stack.clear();
  for (uint64_t i = end; i-- > start;) stack.emplace_back(ast.roots[i], root_classes_[i - start]);
  const bool same = walk(ast, base, StampedClasses{memo.stamps_, memo.generation_}, stack,
                         memo.visits_, memo.visit_limit_);
  // Pairs whose subtrees were not finished must not be taken as proven by a later run.
  if (!same) memo.forget();
  return same;
}

LazyFingerprintForm::~LazyFingerprintForm() { delete built_.load(std::memory_order_acquire); }

const FingerprintForm* LazyFingerprintForm::get() const {
  // A null built_ means not tried yet; a Built with an empty form records that there is none, so a
  // failed build is not repeated once published.
  const Built* b = publish_once(built_, [&] {
    auto fresh = std::make_unique<Built>();
    if (factory_) {
      if (const std::optional<ChipletDef> def = factory_()) {
        // table refers into *def, which lives until the end of this block; the form keeps its own
        // copies.
        const FingerprintedTable table = fingerprinted(*def);
        if (table.counts() == counts_) fresh->form = FingerprintForm::of(table);
      }
    }
    return std::unique_ptr<const Built>(std::move(fresh));
  });
  return b->form ? &*b->form : nullptr;
}

}  // namespace zintra
