/*
 * Chooses the native kernels that stand in for parts of a table's constraints. The whole table is
 * tried first, by its key, and then the inline hints are walked depth first, each one built only
 * if its stretch of roots repeats a registered definition. A Selection holds the inputs, the memos
 * and the work count for one walk, and ChosenRanges keeps the accepted kernels from overlapping,
 * with earlier ones winning. Work is capped in proportion to the input's size; when the cap is
 * passed, the kernels found so far are returned. Table keys can be computed beforehand and handed
 * in, which saves identifying the table again.
 */
#include "chiplets/selection.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/abort.h"

namespace zintra {
namespace {

// Nodes, child references and roots: what one full digest pass over the AST can visit.
uint64_t ast_size(const ConstraintAst& ast) {
  // An addition of two leaves with one root counts 3 nodes, 1 root and 2 child references, so 6.
  uint64_t size = ast.nodes.size() + ast.roots.size();
  for (const AstNode& n : ast.nodes) {
    switch (n.kind()) {
      case AstNode::Kind::Add:
      case AstNode::Kind::Mul:
        size += 2;
        break;
      case AstNode::Kind::Scale:
        size += 1;
        break;
      case AstNode::Kind::Sum:
        size += n.as<AstNode::Sum>()->children.size();
        break;
      default:
        break;
    }
  }
  return size;
}

// The size of every definition below `inline_chiplets`, their hints counted too.
uint64_t definitions_size(const std::vector<ChipletDef>& inline_chiplets) {
  uint64_t size = 0;
  // An explicit stack keeps deeply nested definitions from using up the call stack.
  std::vector<const ChipletDef*> stack;
  for (const ChipletDef& d : inline_chiplets) stack.push_back(&d);
  while (!stack.empty()) {
    const ChipletDef* d = stack.back();
    stack.pop_back();
    size += ast_size(d->constraint_ast) + d->inline_chiplet_kernels.size();
    for (const ChipletDef& inner : d->inline_chiplets) stack.push_back(&inner);
  }
  return size;
}

// The kernels chosen so far, kept pairwise non-overlapping: [lo, hi) and [lo', hi') overlap
// when lo < hi' and lo' < hi (so an empty range strictly inside another overlaps it).
class ChosenRanges {
 public:
  // The stored ranges are disjoint, so their ends rise with their starts, and only the last one
  // starting before r.end needs a look. With [0, 4) and [6, 9) chosen, [3, 5) is tested against
  // end 4 and overlaps, while [4, 6) does not.
  bool overlaps(TermRange r) const {
    auto it = ranges_.lower_bound(r.end);  // the first start >= r.end
    if (it != ranges_.begin() && std::prev(it)->second > r.start) return true;
    if (r.start < r.end) {
      // Looks for the first empty position strictly after r.start, as one lying on either edge of
      // r does not overlap it. Two empty ranges never overlap, hence the test around this.
      auto e = empty_.upper_bound(r.start);
      if (e != empty_.end() && *e < r.end) return true;
    }
    return false;
  }
  // Expects a range that overlaps() has just refused to flag; emplace would silently ignore a
  // second range with the same start.
  void add(TermRange r) {
    if (r.start < r.end) {
      ranges_.emplace(r.start, r.end);
    } else {
      empty_.insert(r.start);
    }
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // non-empty ranges, disjoint: start -> end
  std::set<uint64_t> empty_;             // positions of empty ranges
};

class Selection {
 public:
  Selection(const KernelRegistry& registry, const ConstraintAst& ast,
            const SourceColumnMap::Table& column_sources, std::span<const B128> coefficients,
            std::span<const uint64_t> term_offsets, uint64_t work_cap)
      : registry_(registry),
        ast_(ast),
        columns_(column_sources),
        coefficients_(coefficients),
        offsets_(term_offsets),
        cap_(work_cap) {}

  // Charges `units` of work; false once the selection is over its cap.
  bool charge(uint64_t units) {
    spent_ += units;
    return !exhausted();
  }
  // Spending exactly the cap is still allowed.
  bool exhausted() const { return spent() > cap_; }

  // Charges the work that went into the table's key, then tries its builder on all coefficients.
  // The result of charge is not used here; the next charge or exhausted call notices a passed cap.
  std::unique_ptr<ChipletKernel> whole_table(const std::optional<Fingerprint>& fingerprint,
                                             uint64_t visits) {
    charge(visits);
    if (!fingerprint) return nullptr;
    const KernelBuilder* builder = registry_.builder_for_key(*fingerprint);
    if (!builder) return nullptr;
    std::unique_ptr<ChipletKernel> k =
        (*builder)(SourceColumnMap(columns_), coefficients_, offsets_);
    if (!k) return nullptr;
    return accept_kernel(std::move(k), coefficients_.size(), offsets_);
  }

  // Tries one hinted stretch and gives null whenever a step fails: the range must fit, the
  // definition must be registered, and the table's roots must repeat it. Only then does the
  // builder run, with columns shifted by the task's offset.
  std::unique_ptr<ChipletKernel> build(const InlineKernelTask& task) {
    const ChipletDef& d = *task.def;
    const uint64_t r = task.root_offset;
    const uint64_t n = d.constraint_ast.roots.size();
    uint64_t end = 0;
    // A stretch of n roots needs n coefficients but n + 1 offsets, because the last root's end is
    // read too. With r = 2 and n = 3 there must be at least 5 coefficients and 6 offsets.
    if (__builtin_add_overflow(r, n, &end) || end > coefficients_.size() ||
        end >= offsets_.size()) {
      return nullptr;
    }
    // The definition's lookup comes before the stretch is compared: most hints of a bad bundle
    // name unregistered definitions, and those then cost nothing.
    const DefInfo& info = def_info(d);
    if (!info.builder || (!info.roots && !info.form)) return nullptr;
    // stretch_repeats subtracts the spent work from the cap, which would wrap if the cap were
    // already passed.
    if (exhausted()) return nullptr;
    if (!stretch_repeats(info, r, n, task.column_offset)) return nullptr;
    // The slice keeps the table's own term numbers; they are not rebased to start at 0.
    std::span<const uint64_t> offsets = offsets_.subspan(r, n + 1);
    std::unique_ptr<ChipletKernel> k = (*info.builder)(
        SourceColumnMap(columns_, task.column_offset), coefficients_.subspan(r, n), offsets);
    if (!k) return nullptr;
    return accept_kernel(std::move(k), n, offsets);
  }

 private:
  // A registered definition is known by the form it repeats or, in a registry that hashes, by
  // its roots' run digest (base 0).
  struct DefInfo {
    const KernelBuilder* builder = nullptr;
    const FingerprintForm* form = nullptr;
    std::optional<Fingerprint> roots;
  };

  // The memos count their own visits, so the total is summed afresh on each call and those visits
  // must not be charged to spent_ as well.
  uint64_t spent() const {
    uint64_t memo_visits = table_memo_.visits();
    for (const auto& [form, memo] : class_memos_) memo_visits += memo.visits();
    return spent_ + memo_visits;
  }

  // Looks a definition up once and remembers the answer by its address, also when nothing was
  // found, so repeated hints cost no second lookup. The definitions must therefore stay in place
  // while the Selection lives.
  const DefInfo& def_info(const ChipletDef& d) {
    auto [it, fresh] = defs_.try_emplace(&d);
    if (!fresh) return it->second;
    DefInfo& info = it->second;
    uint64_t work = 0;
    const KernelRegistry::Match m = registry_.match(fingerprinted(d), work);
    charge(work);
    if (m.known) {
      // A known answer without a key means the definition is not registered; builder stays null
      // and build gives up.
      if (m.key) info.builder = registry_.builder_for_key(*m.key);
      info.form = m.form;
      return info;
    }
    AstDigestMemo memo;
    info.builder = registry_.builder_for_key(chiplet_fingerprint(d, memo));
    if (info.builder) {
      // Uses the memo that has just served the fingerprint, and only for a registered definition,
      // since no other is compared later.
      info.roots = hash_ast_roots(d.constraint_ast, 0, d.constraint_ast.roots.size(), 0, memo);
    }
    charge(memo.visits());
    return info;
  }

  // Whether the table's roots r .. r + n - 1, columns shifted down by `column_offset`, are the
  // definition's roots, within what is left of the cap.
  bool stretch_repeats(const DefInfo& info, uint64_t r, uint64_t n, uint64_t column_offset) {
    // Callers must have checked exhausted() first. A memo's limit is its own visits plus what is
    // left; as those visits are already part of spent(), the sum cannot pass cap_, even when that
    // is UINT64_MAX.
    const uint64_t left = cap_ - spent();
    if (info.form) {
      FormMemo& memo = class_memos_[info.form];
      memo.set_visit_limit(memo.visits() + left);
      return info.form->repeats_roots(ast_, r, column_offset, memo);
    }
    // One memo serves every stretch of the table, so its limit is moved before each use.
    table_memo_.set_visit_limit(table_memo_.visits() + left);
    const std::optional<Fingerprint> stretch =
        hash_ast_roots(ast_, r, n, column_offset, table_memo_);
    return stretch && *stretch == *info.roots;
  }

  const KernelRegistry& registry_;
  const ConstraintAst& ast_;
  const SourceColumnMap::Table& columns_;
  std::span<const B128> coefficients_;
  std::span<const uint64_t> offsets_;
  AstDigestMemo table_memo_;
  std::unordered_map<const FingerprintForm*, FormMemo> class_memos_;  // one per form met
  std::unordered_map<const ChipletDef*, DefInfo> defs_;
  uint64_t spent_ = 0;
  uint64_t cap_ = 0;
};

// A task for hint `h` of a definition holding `inline_chiplets`, or none when its index or
// its offsets do not fit.
std::optional<InlineKernelTask> task_for(const InlineChipletKernel& h,
                                         const std::vector<ChipletDef>& inline_chiplets,
                                         uint64_t root_offset, uint64_t column_offset) {
  InlineKernelTask t;
  if (h.chiplet_idx >= inline_chiplets.size() ||
      __builtin_add_overflow(root_offset, h.root_offset, &t.root_offset) ||
      __builtin_add_overflow(column_offset, h.column_offset, &t.column_offset)) {
    return std::nullopt;
  }
  t.def = &inline_chiplets[h.chiplet_idx];
  t.chiplet_idx = h.chiplet_idx;
  return t;
}

// The table's fields as both selections read them.
struct TableView {
  FingerprintedTable own;
  const std::vector<ChipletDef>& inline_chiplets;
  const std::vector<InlineChipletKernel>& hints;
};

// The table compared with the registry's forms, or else hashed; nothing of a statement is kept
// between calls.
TableKey key_of(const KernelRegistry& registry, const TableView& table) {
  TableKey key;
  const KernelRegistry::Match m = registry.match(table.own, key.visits);
  if (m.known) {
    // Without a key the fingerprint stays unset, which tells whole_table that nothing fits and
    // spares the hashing.
    if (m.key) key.fingerprint = *m.key;
    return key;
  }
  AstDigestMemo memo;
  key.fingerprint = table_fingerprint(table.own.types, table.own.ast, table.own.endpoints, memo);
  // Adds to the visits of the comparison above. When the memo reports none, the size of the AST is
  // charged in their place.
  key.visits += memo.visits() != 0 ? memo.visits() : ast_size(table.own.ast);
  return key;
}

// Runs the whole selection. `table` supplies the identity and the hints, while `ast` is the tree
// whose roots the stretches are compared with; the two may be different objects.
KernelList select_kernels(const KernelRegistry& registry, const TableView& table,
                          const std::optional<TableKey>& given, const ConstraintAst& ast,
                          const SourceColumnMap::Table& column_sources,
                          std::span<const B128> coefficients,
                          std::span<const uint64_t> term_offsets) {
  KernelList result;
  if (registry.empty()) return result;  // nothing can match

  // The cap is four times this size, so an input of 500 units may cost 2000 before the walk stops.
  uint64_t size = ast_size(ast) + table.hints.size() + definitions_size(table.inline_chiplets);
  if (&table.own.ast != &ast) size += ast_size(table.own.ast);
  Selection sel(registry, ast, column_sources, coefficients, term_offsets, 4 * size);
  ChosenRanges chosen;
  // A kernel that overlaps an earlier one is dropped, so the order of the calls decides which
  // survives.
  auto keep = [&](std::unique_ptr<ChipletKernel> k) {
    const TermRange r = k->covered_term_indices();
    if (chosen.overlaps(r)) return;
    chosen.add(r);
    result.push_back(std::move(k));
  };

  // A given key is used as it is, also when it holds no fingerprint; only a missing one is
  // computed.
  const TableKey key = given ? *given : key_of(registry, table);
  if (auto k = sel.whole_table(key.fingerprint, key.visits)) keep(std::move(k));

  std::vector<InlineKernelTask> stack;
  // Pushed backwards so that they are popped in their listed order. A hint that gives no task is
  // charged as well, which bounds long lists of unusable hints.
  for (size_t i = table.hints.size(); i-- > 0;) {
    if (!sel.charge(1)) return result;
    if (auto t = task_for(table.hints[i], table.inline_chiplets, 0, 0)) stack.push_back(*t);
  }
  while (!stack.empty()) {
    const InlineKernelTask task = stack.back();
    stack.pop_back();
    const ChipletDef& d = *task.def;
    // Nested hints are stacked before this task is built but popped after it. For hints A and B,
    // with A1 inside A, the order is A, A1, B, so an outer kernel takes its range before an inner
    // one.
    for (size_t i = d.inline_chiplet_kernels.size(); i-- > 0;) {
      if (!sel.charge(1)) return result;
      if (auto t = task_for(d.inline_chiplet_kernels[i], d.inline_chiplets, task.root_offset,
                            task.column_offset)) {
        stack.push_back(*t);
      }
    }
    if (auto k = sel.build(task)) keep(std::move(k));
    // Tested after keep, so a kernel whose own comparison used up the cap is still returned.
    if (sel.exhausted()) return result;
  }
  return result;
}

TableView view_of(const ChipletDef& def) {
  return {fingerprinted(def), def.inline_chiplets, def.inline_chiplet_kernels};
}

TableView view_of(const Program& program) {
  return {fingerprinted(program), program.inline_chiplets, program.inline_chiplet_kernels};
}

}  // namespace

// The result can be passed to the overload of select_chiplet_table_kernels that takes a key. None
// means an empty registry, not a table without a match, which gives a key with no fingerprint.
std::optional<TableKey> chiplet_table_key(const KernelRegistry& registry, const ChipletDef& def) {
  if (registry.empty()) return std::nullopt;
  return key_of(registry, view_of(def));
}

std::optional<TableKey> main_table_key(const KernelRegistry& registry, const Program& program) {
  if (registry.empty()) return std::nullopt;
  return key_of(registry, view_of(program));
}

KernelList select_chiplet_table_kernels(const KernelRegistry& registry, const ChipletDef& def,
                                        const ConstraintAst& ast,
                                        const SourceColumnMap::Table& column_sources,
                                        std::span<const B128> coefficients,
                                        std::span<const uint64_t> term_offsets) {
  return select_kernels(registry, view_of(def), std::nullopt, ast, column_sources, coefficients,
                        term_offsets);
}

// The key has to come from this registry and this definition, as it is not compared with them.
KernelList select_chiplet_table_kernels(const KernelRegistry& registry, const ChipletDef& def,
                                        const std::optional<TableKey>& key,
                                        const ConstraintAst& ast,
                                        const SourceColumnMap::Table& column_sources,
                                        std::span<const B128> coefficients,
                                        std::span<const uint64_t> term_offsets) {
  return select_kernels(registry, view_of(def), key, ast, column_sources, coefficients,
                        term_offsets);
}

KernelList select_main_table_kernels(const KernelRegistry& registry, const Program& program,
                                     const ConstraintAst& ast,
                                     const SourceColumnMap::Table& column_sources,
                                     std::span<const B128> coefficients,
                                     std::span<const uint64_t> term_offsets) {
  return select_kernels(registry, view_of(program), std::nullopt, ast, column_sources, coefficients,
                        term_offsets);
}

KernelList select_main_table_kernels(const KernelRegistry& registry, const Program& program,
                                     const std::optional<TableKey>& key, const ConstraintAst& ast,
                                     const SourceColumnMap::Table& column_sources,
                                     std::span<const B128> coefficients,
                                     std::span<const uint64_t> term_offsets) {
  return select_kernels(registry, view_of(program), key, ast, column_sources, coefficients,
                        term_offsets);
}

// Builds a single task with no practical cap on work. It does not check for overlap with other
// kernels, and each call starts with fresh memos.
std::unique_ptr<ChipletKernel> build_inline_kernel(const KernelRegistry& registry,
                                                   const InlineKernelTask& task,
                                                   const ConstraintAst& ast,
                                                   const SourceColumnMap::Table& column_sources,
                                                   std::span<const B128> coefficients,
                                                   std::span<const uint64_t> term_offsets) {
  if (registry.empty() || !task.def) return nullptr;
  Selection sel(registry, ast, column_sources, coefficients, term_offsets, UINT64_MAX);
  return sel.build(task);
}

// Keeps a kernel only if its range holds all terms of at least one of the n constraints. With
// offsets 0, 3, 5 the range [3, 5) covers the second one and passes, while [1, 4) cuts through
// both and is refused. The kernel must not be null.
std::unique_ptr<ChipletKernel> accept_kernel(std::unique_ptr<ChipletKernel> kernel, uint64_t n,
                                             std::span<const uint64_t> term_offsets) {
  const TermRange r = kernel->covered_term_indices();
  if (n == 0) return nullptr;
  // The loop reads term_offsets[i + 1] up to index n.
  check(term_offsets.size() > n, "accept_kernel: term offsets shorter than constraints + 1");
  for (uint64_t i = 0; i < n; ++i) {
    if (r.start <= term_offsets[i] && term_offsets[i + 1] <= r.end) return kernel;
  }
  return nullptr;
}

// Sorts the ids, drops repeats and narrows them to 32 bits, or gives none if one does not fit. An
// empty input gives an empty list, not none.
std::optional<std::vector<uint32_t>> sorted_unique_ids(std::vector<uint64_t> ids) {
  uint64_t max = 0;
  for (uint64_t id : ids) max = std::max(max, id);
  if (max > UINT32_MAX) return std::nullopt;
  std::vector<uint32_t> out;
  // The bound keeps the table of marks in proportion to the input: for 3 ids the largest must be
  // below 1036. The ids 5, 2, 5 then mark two places and come out as 2, 5.
  if (!ids.empty() && max < 4 * ids.size() + 1024) {
    // Ids dense below a small bound: marked, then read off in order.
    std::vector<uint8_t> seen(max + 1, 0);
    for (uint64_t id : ids) seen[id] = 1;
    ids = {};
    for (uint64_t id = 0; id <= max; ++id)
      if (seen[id]) out.push_back(static_cast<uint32_t>(id));
    return out;
  }
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(static_cast<uint32_t>(id));
  ids = {};
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zintra
