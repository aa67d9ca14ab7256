// FingerprintForm: what a definition's fingerprint digests (its virtual column types, its
// constraint roots as trees, its bus endpoints) held so that a table can be compared with it
// directly instead of being hashed. Its nodes are interned, one class per distinct tree, so a
// node of a table repeats a class's tree exactly when its kind and payload are the class's and
// its children repeat the class's children. A table has the definition's fingerprint exactly
// when its column types and endpoints are the form's and its roots repeat the form's roots in
// order: the same answer as comparing the two BLAKE3 fingerprints (a collision of them aside),
// with no hashing.
//
// The comparison walks the table from its roots in step with the form, pairing each table node
// with the class it must repeat; a node met again must be paired with the same class, since two
// classes never hold the same tree. It costs one step per table node reached and stops at the
// first difference. A form is built once and only read afterwards; any number of threads may
// compare tables with it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "field/b128.h"
#include "field/column_type.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/program.h"

namespace zintra {

// What a table must share with a definition to have its fingerprint, cheap to read: the number
// of virtual columns, of constraint roots and of bus endpoints.
struct FingerprintCounts {
  uint64_t columns = 0;
  uint64_t roots = 0;
  uint64_t endpoints = 0;
  bool operator==(const FingerprintCounts&) const = default;
};

// The fields of one table that its fingerprint reads.
struct FingerprintedTable {
  std::span<const ColumnType> types;
  const ConstraintAst& ast;
  std::span<const PermutationCheck> endpoints;

  FingerprintCounts counts() const { return {types.size(), ast.roots.size(), endpoints.size()}; }
};

// The column types as chiplet_fingerprint chooses them.
FingerprintedTable fingerprinted(const ChipletDef& def);
FingerprintedTable fingerprinted(const Program& program);

// The nodes of one table found to repeat classes of one form under one column base, kept across
// the root runs compared with that form. A failed comparison forgets them all (its pairs were
// never confirmed), in O(1). `visits` counts every step; past `visit_limit` a comparison fails.
class FormMemo {
 public:
  uint64_t visits() const { return visits_; }
  void set_visit_limit(uint64_t limit) { visit_limit_ = limit; }

 private:
  friend class FingerprintForm;
  void bind(size_t num_nodes, uint64_t base);
  void forget();

  std::vector<uint64_t> stamps_;  // generation << 32 | class, for the current generation
  std::vector<std::pair<uint32_t, uint32_t>> stack_;
  uint64_t generation_ = 1;
  uint64_t base_ = 0;
  uint64_t visits_ = 0;
  uint64_t visit_limit_ = UINT64_MAX;
};

class FingerprintForm {
 public:
  // The form of a definition, or none when a node of its AST comes before one of its children
  // (every definition the library builds lists children first).
  static std::optional<FingerprintForm> of(const FingerprintedTable& def);

  const FingerprintCounts& counts() const { return counts_; }

  // Whether the table's fingerprint is the definition's; `work` grows by the steps taken.
  bool matches(const FingerprintedTable& table, uint64_t& work) const;

  // Whether roots start .. start + counts().roots - 1 of `ast`, column indices relative to
  // `base`, repeat the definition's roots in order: whether hash_ast_roots of that run equals
  // hash_ast_roots of all the definition's roots. False when the run leaves the root list.
  bool repeats_roots(const ConstraintAst& ast, uint64_t start, uint64_t base, FormMemo& memo) const;

 private:
  FingerprintForm() = default;
  friend class FormBuilder;

  // Walks `ast` from the pairs on the memo's stack, columns relative to `base`; every node
  // paired gets its class in `class_of(node)` (UINT32_MAX: not yet paired).
  template <class ClassOf>
  bool walk(const ConstraintAst& ast, uint64_t base, ClassOf&& class_of,
            std::vector<std::pair<uint32_t, uint32_t>>& stack, uint64_t& steps,
            uint64_t step_limit) const;

  // One class: its kind and two words. Column: index (the 32 bits its digest takes), next-row
  // flag; Const: index of the value in felts_; Scale: index of the scalar, child class; Add and
  // Mul: child classes; Sum: child count, first child in sum_children_.
  struct Node {
    uint32_t a;
    uint32_t b;
  };

  FingerprintCounts counts_;
  std::vector<uint8_t> types_;
  std::vector<uint8_t> endpoints_;  // field 4 of the fingerprint stream
  std::vector<uint32_t> root_classes_;
  std::vector<AstNode::Kind> kinds_;
  std::vector<Node> nodes_;
  std::vector<B128> felts_;
  std::vector<uint32_t> sum_children_;
};

// The form of the definition a factory builds, made on first use and kept for the object's life
// (a built-in's: the process's). Racing first uses each build a candidate and one is published
// by compare-and-swap; no caller waits.
class LazyFingerprintForm {
 public:
  using Factory = std::function<std::optional<ChipletDef>()>;
  LazyFingerprintForm(FingerprintCounts counts, Factory factory)
      : counts_(counts), factory_(std::move(factory)) {}
  ~LazyFingerprintForm();
  LazyFingerprintForm(const LazyFingerprintForm&) = delete;
  LazyFingerprintForm& operator=(const LazyFingerprintForm&) = delete;

  // The counts of the factory's definition, known without building it.
  const FingerprintCounts& counts() const { return counts_; }
  // None when the factory gives no definition, one of other counts or one without a form.
  const FingerprintForm* get() const;

 private:
  struct Built {
    std::optional<FingerprintForm> form;
  };
  FingerprintCounts counts_;
  Factory factory_;
  mutable std::atomic<const Built*> built_{nullptr};
};

}  // namespace zintra
