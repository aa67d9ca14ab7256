#include "statement/lowering.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "core/abort.h"
#include "core/function_ref.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "statement/table_shape.h"

namespace zintra {
namespace {

constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();
constexpr uint32_t NONE32 = std::numeric_limits<uint32_t>::max();
constexpr const char* TOO_LARGE = "constraint lowering exceeds its size bound";

ProverError too_large() { return ProverError::protocol("air", TOO_LARGE); }

// The terms of the nodes being lowered, as one stack: a node's result is the run of terms
// from the stack height at its start to the top. Factors of all terms live in one vector in
// term order.
class TermStack {
 public:
  uint64_t size() const { return coeff_.size(); }
  B128 coeff(uint64_t t) const { return coeff_[t]; }
  B128& coeff(uint64_t t) { return coeff_[t]; }
  std::span<const uint64_t> factors(uint64_t t) const {
    const uint64_t end = t + 1 < size() ? begin_[t + 1] : factors_.size();
    return std::span<const uint64_t>(factors_).subspan(begin_[t], end - begin_[t]);
  }
  void push(B128 c, std::span<const uint64_t> f) {
    coeff_.push_back(c);
    begin_.push_back(factors_.size());
    factors_.insert(factors_.end(), f.begin(), f.end());
  }
  // Starts a term whose factors the caller appends with add_factor.
  void open(B128 c) {
    coeff_.push_back(c);
    begin_.push_back(factors_.size());
  }
  void add_factor(uint64_t s) { factors_.push_back(s); }
  // Lets `extra` factors be added without moving the factors already held.
  void reserve_factors(uint64_t extra) {
    const uint64_t need = factors_.size() + extra;
    if (need > factors_.capacity())
      factors_.reserve(std::max<uint64_t>(need, 2 * factors_.capacity()));
  }
  void truncate(uint64_t t) {
    if (t >= size()) return;
    factors_.resize(begin_[t]);
    coeff_.resize(t);
    begin_.resize(t);
  }
  // Moves the terms [from, size) down to start at `to` (to <= from), dropping [to, from).
  void collapse(uint64_t to, uint64_t from) {
    if (to == from) return;
    const uint64_t f_to = to < size() ? begin_[to] : factors_.size();
    const uint64_t f_from = from < size() ? begin_[from] : factors_.size();
    const uint64_t shift = f_from - f_to;
    for (uint64_t t = from; t < size(); ++t) {
      coeff_[to + t - from] = coeff_[t];
      begin_[to + t - from] = begin_[t] - shift;
    }
    coeff_.resize(size() - (from - to));
    begin_.resize(coeff_.size());
    factors_.erase(factors_.begin() + f_to, factors_.begin() + f_from);
  }

 private:
  std::vector<B128> coeff_;
  std::vector<uint64_t> begin_;
  std::vector<uint64_t> factors_;
};

struct Pair {
  uint64_t source;
  B128 coeff;
};

// A factor's term list after split_linear_terms: stack terms in order, the first possibly
// replaced by (ONE; merged) for the merged linear terms.
struct SplitList {
  uint64_t merged = NONE;       // source of the merged linear combination, if any
  std::vector<uint64_t> terms;  // stack indices; NONE stands for (ONE; merged)
};

// Use counts of the AST's nodes (roots count as uses), stopping at 2: a node counted 2 is
// shared. Checked once and read by every run of roots. One pass (a pooled count in chunks
// was slower at 50,000 nodes than the pass itself).
std::vector<uint8_t> count_uses(const ConstraintAst& ast) {
  const uint64_t n = ast.nodes.size();
  std::vector<uint8_t> uses(n, 0);
  for (uint32_t r : ast.roots) {
    check(r < n, "constraint root outside the arena");
    uses[r] += uses[r] < 2;
  }
  for (uint64_t i = 0; i < n; ++i) {
    for_each_ast_child(ast.nodes[i], [&](uint32_t c) {
      check(c < i, "constraint child does not precede its node");
      uses[c] += uses[c] < 2;
    });
  }
  return uses;
}

// A source a run made, in the run's own numbering: a column (key 2 column + next), the
// combination of a shared node (key: the node; its wrapper, if any, comes later with the same
// key), or a merged combination of linear terms. Combinations list the pairs
// [begin, end) of the run's pair store.
struct MadeSource {
  enum Kind : uint8_t { COLUMN, NODE, MERGED };
  Kind kind;
  uint64_t key;
  uint64_t begin;
  uint64_t end;
};

// Lowers roots in order. Directly, it builds the sources into the problem as they are first
// used and the caller takes each root's terms off the stack. As one run of consecutive roots
// among several, it lowers them as if no root before them had been lowered: sources are
// numbered from 0 in order of first use within the run and described, not built, and the
// terms of all the run's roots stay on the term stack. Runs lowered apart and merged in
// order give the sources and terms of the direct walk over all roots (merge_runs).
class Lowering {
 public:
  // With `direct`, sources go straight into that problem's list (after those it has) and the
  // caller takes each root's terms off the stack; otherwise the run describes them.
  Lowering(const ConstraintAst& ast, std::span<const uint8_t> uses,
           std::span<const PolyVariant> virtual_sources, SumcheckProblem* direct = nullptr)
      : ast_(ast), virtual_(virtual_sources), uses_(uses), direct_(direct) {
    const uint64_t n = ast.nodes.size();
    if (direct) {
      // Most nodes make at most one source: one allocation instead of a chain of growths
      // moving every source made so far (pages never touched cost nothing), up to a cap.
      direct->sources.reserve(direct->sources.size() + std::min<uint64_t>(n + 1, 1 << 16));
    }
    column_memo_.assign(2 * virtual_sources.size(), NONE32);
    memo_.assign(n, NONE32);
    not_linear_.assign(n, 0);
  }

  // Lowers the roots in order; root_ends() gives each one's end on the term stack.
  Status lower_roots(std::span<const uint32_t> roots) {
    root_ends_.reserve(roots.size());
    for (uint32_t r : roots) {
      ZINTRA_TRY(lower_ast_node(r));
      root_ends_.push_back(terms_.size());
    }
    return {};
  }
  Status lower_ast_node(uint32_t root);
  TermStack& terms() { return terms_; }
  const TermStack& terms() const { return terms_; }
  // Direct mode: every column (and next-row form) used, with its source.
  std::unordered_map<ColumnRef, uint64_t, ColumnRefHash> column_table() const {
    std::unordered_map<ColumnRef, uint64_t, ColumnRefHash> table;
    table.reserve(columns_used_);
    for (uint64_t i = 0; i < column_memo_.size(); ++i)
      if (column_memo_[i] != NONE32) table.emplace(ColumnRef{i / 2, (i & 1) != 0}, column_memo_[i]);
    return table;
  }
  std::span<const uint64_t> root_ends() const { return root_ends_; }
  std::span<const MadeSource> made() const { return made_; }
  std::span<const Pair> made_pairs() const { return made_pairs_; }
  uint64_t steps() const { return steps_; }
  uint64_t term_size() const { return term_size_; }

 private:
  struct LowerFrame {
    uint32_t node;
    uint32_t phase = 0;
    uint64_t start = 0;  // term stack height at entry
    uint64_t mid = 0;    // Mul: where the right factor's terms begin
    uint64_t child = 0;  // Add/Sum: next child to lower
  };
  struct LinearFrame {
    uint32_t node;
    uint32_t phase = 0;
    uint64_t start = 0;  // pair stack height at entry
    uint64_t child = 0;
    bool left_linear = false;
  };

  // Child k of an Add (0 left, 1 right) or Sum node; NONE past the last.
  uint64_t child_of(const AstNode& node, uint64_t k) const {
    if (const auto* a = node.as<AstNode::Add>()) return k == 0 ? a->left : k == 1 ? a->right : NONE;
    const auto& ch = node.as<AstNode::Sum>()->children;
    return k < ch.size() ? ch[k] : NONE;
  }
  bool shared(uint32_t n) const { return uses_[n] > 1; }

  Status step(uint64_t count = 1) {
    steps_ += count;
    if (steps_ > MAX_LOWERING_STEPS) return too_large();
    return {};
  }
  Status grow_terms(uint64_t size) {
    if (size > MAX_LOWERING_TERM_SIZE - term_size_) return too_large();
    term_size_ += size;
    return {};
  }
  Status push_term(B128 c, std::span<const uint64_t> f) {
    ZINTRA_TRY(grow_terms(1 + f.size()));
    terms_.push(c, f);
    return {};
  }
  uint64_t push_combination(std::span<const Pair> pairs, MadeSource::Kind kind, uint64_t key) {
    if (direct_) {
      // Built in place: a source is a large object to move.
      PolyVariant& v = direct_->sources.emplace_back();
      v.tag = PolyVariant::TAG_LINEAR_COMBINATION;
      v.combination_indices.resize(pairs.size());
      v.coefficients.resize(pairs.size());
      for (size_t i = 0; i < pairs.size(); ++i) {
        v.combination_indices[i] = pairs[i].source;
        v.coefficients[i] = pairs[i].coeff;
      }
      return direct_->sources.size() - 1;
    }
    const uint64_t begin = made_pairs_.size();
    made_pairs_.insert(made_pairs_.end(), pairs.begin(), pairs.end());
    made_.push_back({kind, key, begin, made_pairs_.size()});
    return made_.size() - 1;
  }

  Result<uint64_t> lower_column_ref(uint64_t c, bool next);
  Result<uint64_t> column_source(const AstNode& column) {
    const auto* c = column.as<AstNode::Column>();
    return lower_column_ref(c->col_index, c->next_row);
  }
  Result<bool> linearize_ast_node(uint32_t n);
  // The term list [begin, end) with its linear terms merged (two or more) or moved last (one).
  void split_linear_terms(uint64_t begin, uint64_t end, SplitList& out);
  Status multiply(uint64_t start, uint64_t mid);

  const ConstraintAst& ast_;
  std::span<const PolyVariant> virtual_;
  std::span<const uint8_t> uses_;
  SumcheckProblem* direct_;
  // Sources made number below 2^32 (at most a few per step).
  std::vector<uint32_t> memo_;         // shared Add/Sum node -> its combination source
  std::vector<uint8_t> not_linear_;    // shared nodes found not linear (re-walking adds nothing)
  std::vector<uint32_t> column_memo_;  // 2 column + next -> its source, NONE32 before first use
  std::vector<MadeSource> made_;
  std::vector<Pair> made_pairs_;
  TermStack terms_;
  std::vector<uint64_t> root_ends_;
  std::vector<Pair> pairs_;
  std::vector<LowerFrame> lower_frames_;
  std::vector<LinearFrame> linear_frames_;
  SplitList split_left_, split_right_;
  std::vector<Pair> split_pairs_;
  uint64_t columns_used_ = 0;
  uint64_t steps_ = 0;
  uint64_t term_size_ = 0;
};

Result<uint64_t> Lowering::lower_column_ref(uint64_t c, bool next) {
  if (c >= virtual_.size()) {
    return ProverError::protocol("air", "constraint column index outside the table's columns");
  }
  uint32_t& memo = column_memo_[2 * c + (next ? 1 : 0)];
  if (memo != NONE32) return memo;
  const PolyVariant& v = virtual_[c];
  if (next && !v.has_next_row_form()) {
    return ProverError::protocol("air", "unsupported shift variant");
  }
  if (direct_) {
    if (next) {
      direct_->sources.push_back(v.next_row_form());
    } else {
      direct_->sources.push_back(v);
    }
    memo = static_cast<uint32_t>(direct_->sources.size() - 1);
    ++columns_used_;
    return memo;
  }
  made_.push_back({MadeSource::COLUMN, 2 * c + (next ? 1 : 0), 0, 0});
  memo = static_cast<uint32_t>(made_.size() - 1);
  return memo;
}

// Gives the pair list of node n on top of the pair stack and true, or false (and nothing on
// the stack) when n is not linear.
Result<bool> Lowering::linearize_ast_node(uint32_t root) {
  bool linear = false;  // result of the frame popped last
  linear_frames_.assign(1, {root});
  while (!linear_frames_.empty()) {
    LinearFrame& f = linear_frames_.back();
    const uint32_t n = f.node;
    const AstNode& node = ast_.nodes[n];
    if (f.phase == 0) ZINTRA_TRY(step());
    switch (node.kind()) {
      case AstNode::Kind::Column: {
        ZINTRA_TRY_ASSIGN(uint64_t s, column_source(node));
        pairs_.push_back({s, B128::one()});
        linear = true;
        linear_frames_.pop_back();
        break;
      }
      case AstNode::Kind::Const:
      case AstNode::Kind::Mul:
        linear = false;
        linear_frames_.pop_back();
        break;
      case AstNode::Kind::Scale: {
        const auto* scale = node.as<AstNode::Scale>();
        if (f.phase == 0) {
          f.phase = 1;
          f.start = pairs_.size();
          linear_frames_.push_back({scale->child});
          break;
        }
        if (linear) {
          ZINTRA_TRY(step(pairs_.size() - f.start));
          const B128 s = to_internal(scale->scalar);
          for (uint64_t i = f.start; i < pairs_.size(); ++i) pairs_[i].coeff *= s;
        }
        linear_frames_.pop_back();
        break;
      }
      case AstNode::Kind::Add:
      case AstNode::Kind::Sum: {
        const bool is_add = node.kind() == AstNode::Kind::Add;
        if (f.phase == 0) {
          f.start = pairs_.size();
          if (shared(n) && memo_[n] != NONE32) {
            pairs_.push_back({memo_[n], B128::one()});
            linear = true;
            linear_frames_.pop_back();
            break;
          }
          if (shared(n) && not_linear_[n]) {
            linear = false;
            linear_frames_.pop_back();
            break;
          }
          f.phase = 1;
        } else {
          // A child has just finished. An Add visits both children whatever the left gives;
          // a Sum stops at the first child that is not linear.
          if (is_add && f.child == 1) f.left_linear = linear;
          const bool failed = is_add ? (f.child == 2 && !(f.left_linear && linear)) : !linear;
          if (failed) {
            pairs_.resize(f.start);
            if (shared(n)) not_linear_[n] = 1;
            linear = false;
            linear_frames_.pop_back();
            break;
          }
        }
        const uint64_t c = child_of(node, f.child);
        if (c != NONE) {
          ++f.child;
          linear_frames_.push_back({static_cast<uint32_t>(c)});
          break;
        }
        if (shared(n)) {
          const uint64_t s =
              push_combination(std::span(pairs_).subspan(f.start), MadeSource::NODE, n);
          memo_[n] = static_cast<uint32_t>(s);
          pairs_.resize(f.start);
          pairs_.push_back({s, B128::one()});
        }
        linear = true;
        linear_frames_.pop_back();
        break;
      }
    }
  }
  return linear;
}

void Lowering::split_linear_terms(uint64_t begin, uint64_t end, SplitList& out) {
  out.merged = NONE;
  out.terms.clear();
  if (end - begin <= 1) {
    for (uint64_t t = begin; t < end; ++t) out.terms.push_back(t);
    return;
  }
  uint64_t linear = 0, last_linear = NONE;
  for (uint64_t t = begin; t < end; ++t) {
    if (terms_.factors(t).size() == 1) {
      ++linear;
      last_linear = t;
    }
  }
  if (linear >= 2) {
    split_pairs_.clear();
    for (uint64_t t = begin; t < end; ++t)
      if (terms_.factors(t).size() == 1)
        split_pairs_.push_back({terms_.factors(t)[0], terms_.coeff(t)});
    out.merged = push_combination(split_pairs_, MadeSource::MERGED, 0);
    out.terms.push_back(NONE);
    for (uint64_t t = begin; t < end; ++t)
      if (terms_.factors(t).size() != 1) out.terms.push_back(t);
    return;
  }
  for (uint64_t t = begin; t < end; ++t)
    if (t != last_linear) out.terms.push_back(t);
  if (linear == 1) out.terms.push_back(last_linear);
}

// Replaces the factor term lists [start, mid) and [mid, top) by their product.
Status Lowering::multiply(uint64_t start, uint64_t mid) {
  SplitList& l = split_left_;
  SplitList& r = split_right_;
  split_linear_terms(start, mid, l);
  split_linear_terms(mid, terms_.size(), r);
  const uint64_t count = l.terms.size() * r.terms.size();  // both below 2^23
  if (count == 0) {
    terms_.truncate(start);
    return {};
  }
  auto coeff_of = [&](uint64_t t) { return t == NONE ? B128::one() : terms_.coeff(t); };
  auto factors_of = [&](const SplitList& s, uint64_t t) {
    return t == NONE ? std::span<const uint64_t>(&s.merged, 1) : terms_.factors(t);
  };
  uint64_t size = count;
  for (uint64_t a : l.terms) size += factors_of(l, a).size() * r.terms.size();
  for (uint64_t b : r.terms) size += factors_of(r, b).size() * l.terms.size();
  ZINTRA_TRY(grow_terms(size));
  // The factor spans read below point into the stack's own storage.
  terms_.reserve_factors(size - count);
  const uint64_t top = terms_.size();
  for (uint64_t a : l.terms) {
    for (uint64_t b : r.terms) {
      terms_.open(coeff_of(a) * coeff_of(b));
      for (uint64_t s : factors_of(l, a)) terms_.add_factor(s);
      for (uint64_t s : factors_of(r, b)) terms_.add_factor(s);
    }
  }
  terms_.collapse(start, top);
  return {};
}

Status Lowering::lower_ast_node(uint32_t root) {
  lower_frames_.assign(1, {root});
  while (!lower_frames_.empty()) {
    LowerFrame& f = lower_frames_.back();
    const uint32_t n = f.node;
    const AstNode& node = ast_.nodes[n];
    if (f.phase == 0) ZINTRA_TRY(step());
    switch (node.kind()) {
      case AstNode::Kind::Column: {
        ZINTRA_TRY_ASSIGN(uint64_t s, column_source(node));
        ZINTRA_TRY(push_term(B128::one(), std::span<const uint64_t>(&s, 1)));
        lower_frames_.pop_back();
        break;
      }
      case AstNode::Kind::Const:
        ZINTRA_TRY(push_term(to_internal(node.as<AstNode::Const>()->value), {}));
        lower_frames_.pop_back();
        break;
      case AstNode::Kind::Scale: {
        const auto* scale = node.as<AstNode::Scale>();
        if (f.phase == 0) {
          f.phase = 1;
          f.start = terms_.size();
          lower_frames_.push_back({scale->child});
          break;
        }
        ZINTRA_TRY(step(terms_.size() - f.start));
        const B128 s = to_internal(scale->scalar);
        for (uint64_t t = f.start; t < terms_.size(); ++t) terms_.coeff(t) *= s;
        lower_frames_.pop_back();
        break;
      }
      case AstNode::Kind::Mul: {
        const auto* m = node.as<AstNode::Mul>();
        if (f.phase == 0) {
          f.phase = 1;
          f.start = terms_.size();
          lower_frames_.push_back({m->left});
        } else if (f.phase == 1) {
          f.phase = 2;
          f.mid = terms_.size();
          lower_frames_.push_back({m->right});
        } else {
          const uint64_t start = f.start, mid = f.mid;
          lower_frames_.pop_back();
          ZINTRA_TRY(multiply(start, mid));
        }
        break;
      }
      case AstNode::Kind::Add:
      case AstNode::Kind::Sum: {
        if (f.phase == 0) {
          f.phase = 1;
          f.start = terms_.size();
          if (shared(n)) {
            uint64_t s = memo_[n] == NONE32 ? NONE : memo_[n];
            if (s == NONE && !not_linear_[n]) {
              ZINTRA_TRY_ASSIGN(bool linear, linearize_ast_node(n));
              if (linear) {
                // The walk left the one pair (combination, ONE) of the shared node.
                s = push_combination(pairs_, MadeSource::NODE, n);
                memo_[n] = static_cast<uint32_t>(s);
              }
              pairs_.clear();
            }
            if (s != NONE) {
              ZINTRA_TRY(push_term(B128::one(), std::span<const uint64_t>(&s, 1)));
              lower_frames_.pop_back();
              break;
            }
          }
        }
        const uint64_t c = child_of(node, f.child);
        if (c == NONE) {
          lower_frames_.pop_back();
        } else {
          ++f.child;
          lower_frames_.push_back({static_cast<uint32_t>(c)});
        }
        break;
      }
    }
  }
  return {};
}

// Where each run's sources go in the problem: runs merged in root order, a run's column or
// shared-node source that an earlier run already made taking that one's position (a node's
// position is the last source made for it: the wrapper, when a root made one), every other
// source appended in the run's order. This is the order one walk over all roots makes them
// in: a source an earlier root made is found in that walk's memo, and whatever the run made
// below it was made before it too.
//
// Found on the pool, run by run, in steps: the first run making each key; the count of
// sources each run appends, which gives the source count (so the list can be sized
// meanwhile); then (place) the positions of the appended sources, each key's set by its
// first run only, and last the positions of the sources that take an earlier run's.
class MergedRuns {
 public:
  MergedRuns(std::span<const std::unique_ptr<Lowering>> runs, uint64_t columns, uint64_t nodes)
      : runs_(runs), positions_(runs.size()), appended_(runs.size() + 1, 0) {
    column_first_.assign(2 * columns, NONE32);
    node_first_.assign(nodes, NONE32);
    for_runs([&](uint32_t k) {
      for (const MadeSource& s : runs_[k]->made()) {
        if (s.kind == MadeSource::MERGED) continue;
        std::atomic_ref<uint32_t> f(first_of(s));
        uint32_t seen = f.load(std::memory_order_relaxed);
        while (k < seen && !f.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
      }
    });
    std::vector<uint64_t> columns_new(runs.size(), 0);
    for_runs([&](uint32_t k) {
      uint64_t n = 0;
      for (const MadeSource& s : runs_[k]->made()) {
        if (!appends(k, s)) continue;
        ++n;
        columns_new[k] += s.kind == MadeSource::COLUMN;
      }
      appended_[k + 1] = n;
    });
    appended_[0] = 1;  // position 0 is the eq source
    for (uint64_t k = 0; k < runs.size(); ++k) {
      appended_[k + 1] += appended_[k];
      columns_used_ += columns_new[k];
    }
  }

  uint64_t source_count() const { return appended_.back(); }
  uint64_t columns_used() const { return columns_used_; }

  void place() {
    placed_.resize(source_count() - 1);
    column_positions_.assign(column_first_.size(), NONE32);
    node_positions_.reset(new uint32_t[node_first_.size()]);
    for_runs([&](uint32_t k) {
      const std::span<const MadeSource> made = runs_[k]->made();
      std::vector<uint32_t>& pos = positions_[k];
      pos.resize(made.size());
      uint64_t next = appended_[k];
      for (uint32_t j = 0; j < made.size(); ++j) {
        const MadeSource& s = made[j];
        if (!appends(k, s)) continue;
        pos[j] = static_cast<uint32_t>(next);
        placed_[next - 1] = {k, j};
        ++next;
        // A key's first run alone writes it; a node's wrapper comes after its combination.
        if (s.kind == MadeSource::COLUMN) column_positions_[s.key] = pos[j];
        if (s.kind == MadeSource::NODE) node_positions_[s.key] = pos[j];
      }
    });
    for_runs([&](uint32_t k) {
      const std::span<const MadeSource> made = runs_[k]->made();
      std::vector<uint32_t>& pos = positions_[k];
      for (uint32_t j = 0; j < made.size(); ++j) {
        const MadeSource& s = made[j];
        if (appends(k, s)) continue;
        pos[j] = s.kind == MadeSource::COLUMN ? column_positions_[s.key] : node_positions_[s.key];
      }
    });
  }

  // After place: per run, the position of each source it made; per appended source from
  // position 1, its run and index there; per column key, its position or NONE32.
  std::span<const uint32_t> positions(uint64_t run) const { return positions_[run]; }
  std::pair<uint32_t, uint32_t> placed(uint64_t position) const { return placed_[position - 1]; }
  std::span<const uint32_t> column_positions() const { return column_positions_; }

 private:
  void for_runs(FunctionRef<void(uint32_t)> f) const {
    parallel_for(0, runs_.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) f(static_cast<uint32_t>(k));
    });
  }
  uint32_t& first_of(const MadeSource& s) {
    return s.kind == MadeSource::COLUMN ? column_first_[s.key] : node_first_[s.key];
  }
  bool appends(uint32_t k, const MadeSource& s) const {
    if (s.kind == MadeSource::MERGED) return true;
    return (s.kind == MadeSource::COLUMN ? column_first_[s.key] : node_first_[s.key]) == k;
  }

  std::span<const std::unique_ptr<Lowering>> runs_;
  std::vector<uint32_t> column_first_, node_first_;  // key -> first run making it
  std::vector<std::vector<uint32_t>> positions_;
  std::vector<uint64_t> appended_;  // position of each run's first appended source, then the count
  std::vector<std::pair<uint32_t, uint32_t>> placed_;
  std::vector<uint32_t> column_positions_;
  std::unique_ptr<uint32_t[]> node_positions_;  // set for the nodes made only
  uint64_t columns_used_ = 0;
};

// Sources and terms a lowering in runs leaves room for beyond its own (the one walk grows its
// lists by doubling, which leaves room of its own).
constexpr uint64_t APPENDED_ROOM = 1024;

// Runs of roots lowered apart when the pool has more than one thread and there are
// thousands of roots: each run redoes the shared parts earlier runs also made, and the merge
// and the hand-off cost more than a few hundred roots take to lower. From 1,024 roots on a
// pool of eight threads or more, a run per 512 roots and per four threads: a wide table such
// as the SHA-256 chiplet's (1,960 roots) lowers in one walk for about twice as long as the
// opening phases beside it take on the other threads, and a few runs give that time back at
// little extra work, where more runs redo more of the shared parts for no shorter wait (on
// fewer threads the phases beside it take longer than the one walk).
uint64_t default_runs(uint64_t roots) {
  const uint64_t threads = pool_threads();
  if (threads <= 1 || roots < 1024) return 1;
  if (roots < 4096) return std::max<uint64_t>(std::min(roots / 512, threads / 4), 1);
  return std::min<uint64_t>(roots / 256, threads);
}

// All roots in one walk, the sources and terms going straight into the problem.
Result<CompiledConstraints> lower_in_one_walk(const ConstraintAst& ast,
                                              std::span<const uint8_t> uses,
                                              std::span<const PolyVariant> virtual_sources,
                                              const EqSpec& eq, B128 alpha) {
  CompiledConstraints out;
  SumcheckProblem& problem = out.problem;
  problem.num_vars = eq.point.size();
  problem.eq_source = 0;
  problem.sources.push_back(PolyVariant::ScaledEq(eq.coefficient, eq.point));

  Lowering lowering(ast, uses, virtual_sources, &problem);
  B128 power = B128::one();
  for (uint32_t root : ast.roots) {
    ZINTRA_TRY(lowering.lower_ast_node(root));
    TermStack& terms = lowering.terms();
    const uint64_t first = problem.terms.size();
    for (uint64_t t = 0; t < terms.size(); ++t) {
      const std::span<const uint64_t> factors = terms.factors(t);
      std::vector<uint64_t> f;
      f.reserve(factors.size() + 1);
      f.insert(f.end(), factors.begin(), factors.end());
      f.push_back(0);  // the eq factor
      problem.terms.push_back({terms.coeff(t) * power, std::move(f)});
    }
    terms.truncate(0);
    problem.term_groups.push_back({first, problem.terms.size(), power});
    out.root_coefficients.push_back(power);
    out.root_term_offsets.push_back(first);
    power *= alpha;
  }
  out.root_term_offsets.push_back(problem.terms.size());
  out.column_sources = lowering.column_table();
  return out;
}

}  // namespace

namespace {
std::atomic<uint64_t> g_compilations{0};
}  // namespace

uint64_t constraint_compilations() { return g_compilations.load(std::memory_order_relaxed); }

Result<CompiledConstraints> compile_constraints_in_runs(
    const ConstraintAst& ast, std::span<const PolyVariant> virtual_sources, const EqSpec& eq,
    B128 alpha, uint64_t run_count) {
  g_compilations.fetch_add(1, std::memory_order_relaxed);
  const std::vector<uint8_t> uses = count_uses(ast);
  const std::span<const uint32_t> roots = ast.roots;
  run_count = std::clamp<uint64_t>(run_count, 1, std::max<uint64_t>(roots.size(), 1));
  if (run_count == 1) return lower_in_one_walk(ast, uses, virtual_sources, eq, alpha);
  // Run k lowers roots [first[k], first[k + 1]).
  std::vector<uint64_t> first(run_count + 1);
  for (uint64_t k = 0; k <= run_count; ++k) first[k] = roots.size() * k / run_count;
  std::vector<std::unique_ptr<Lowering>> runs(run_count);
  std::vector<Status> status(run_count);
  auto lower_run = [&](uint64_t k) {
    runs[k] = std::make_unique<Lowering>(ast, uses, virtual_sources);
    status[k] = runs[k]->lower_roots(roots.subspan(first[k], first[k + 1] - first[k]));
  };
  parallel_for(0, run_count, 1, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) lower_run(k);
  });
  // A failing run, or bounds passed only by the runs together, is decided by one walk
  // (runs repeat steps one walk saves): the same error, or the same result.
  bool redo = false;
  uint64_t steps = 0, term_size = 0;
  for (uint64_t k = 0; k < run_count; ++k) {
    redo = redo || !status[k].ok();
    steps += runs[k]->steps();
    term_size += runs[k]->term_size();
  }
  if (redo || steps > MAX_LOWERING_STEPS || term_size > MAX_LOWERING_TERM_SIZE) {
    runs.clear();
    return lower_in_one_walk(ast, uses, virtual_sources, eq, alpha);
  }
  MergedRuns merged(runs, virtual_sources.size(), ast.nodes.size());
  const uint64_t source_count = merged.source_count();

  CompiledConstraints out;
  SumcheckProblem& problem = out.problem;
  problem.num_vars = eq.point.size();
  problem.eq_source = 0;
  std::vector<uint64_t> term_first(run_count + 1, 0);
  for (uint64_t k = 0; k < run_count; ++k)
    term_first[k + 1] = term_first[k] + runs[k]->terms().size();
  std::vector<B128> powers(roots.size());
  // Groups, coefficients and offsets per root.
  auto build_groups = [&] {
    B128 power = B128::one();
    problem.term_groups.reserve(roots.size());
    out.root_coefficients.reserve(roots.size());
    out.root_term_offsets.reserve(roots.size() + 1);
    for (uint64_t k = 0; k < run_count; ++k) {
      const std::span<const uint64_t> ends = runs[k]->root_ends();
      for (uint64_t i = first[k]; i < first[k + 1]; ++i) {
        const uint64_t j = i - first[k];
        const uint64_t begin = term_first[k] + (j == 0 ? 0 : ends[j - 1]);
        const uint64_t end = term_first[k] + ends[j];
        powers[i] = power;
        problem.term_groups.push_back({begin, end, power});
        out.root_coefficients.push_back(power);
        out.root_term_offsets.push_back(begin);
        power *= alpha;
      }
    }
    out.root_term_offsets.push_back(term_first[run_count]);
  };
  // Source g (from 1) as the run that made it describes it, built in place.
  auto make_source = [&](uint64_t g, PolyVariant& v) {
    const auto [k, j] = merged.placed(g);
    const Lowering& run = *runs[k];
    const MadeSource& s = run.made()[j];
    if (s.kind == MadeSource::COLUMN) {
      const PolyVariant& column = virtual_sources[s.key / 2];
      if (s.key & 1) {
        v = column.next_row_form();
      } else {
        v = column;
      }
      return;
    }
    const std::span<const Pair> pairs = run.made_pairs().subspan(s.begin, s.end - s.begin);
    const std::span<const uint32_t> pos = merged.positions(k);
    v.tag = PolyVariant::TAG_LINEAR_COMBINATION;
    v.combination_indices.resize(pairs.size());
    v.coefficients.resize(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      v.combination_indices[i] = pos[pairs[i].source];
      v.coefficients[i] = pairs[i].coeff;
    }
  };
  auto build_terms = [&](uint64_t k) {
    const Lowering& run = *runs[k];
    const TermStack& terms = run.terms();
    const std::span<const uint64_t> ends = run.root_ends();
    const std::span<const uint32_t> pos = merged.positions(k);
    uint64_t t = 0;
    for (uint64_t j = 0; j < ends.size(); ++j) {
      const B128 p = powers[first[k] + j];
      for (; t < ends[j]; ++t) {
        SumcheckTerm& term = problem.terms[term_first[k] + t];
        const std::span<const uint64_t> factors = terms.factors(t);
        term.coeff = terms.coeff(t) * p;
        term.source_indices.resize(factors.size() + 1);
        for (size_t i = 0; i < factors.size(); ++i) term.source_indices[i] = pos[factors[i]];
        term.source_indices.back() = 0;  // the eq factor
      }
    }
  };
  // Every column (and next-row form) used, with its source: one table sized once.
  auto build_column_table = [&] {
    out.column_sources.reserve(merged.columns_used());
    const std::span<const uint32_t> cp = merged.column_positions();
    for (uint64_t i = 0; i < cp.size(); ++i)
      if (cp[i] != NONE32) out.column_sources.emplace(ColumnRef{i / 2, (i & 1) != 0}, cp[i]);
  };
  // The source list is sized on one thread (a serial pass over all of it) while the others
  // place the sources (beside the groups and the sizing of the term list), then build the
  // terms and the column table; the sources are built last.
  join(
      [&] {
        // Room for the boundary, blind and LogUp terms the table prover appends: growing a
        // list of tens of thousands of sources would move all of it.
        problem.sources.reserve(source_count + APPENDED_ROOM);
        problem.sources.resize(source_count);
        problem.sources[0] = PolyVariant::ScaledEq(eq.coefficient, eq.point);
      },
      [&] {
        join([&] { merged.place(); },
             [&] {
               build_groups();
               problem.terms.reserve(term_first[run_count] + APPENDED_ROOM);
               problem.terms.resize(term_first[run_count]);
             });
        join(build_column_table, [&] {
          parallel_for(0, run_count, 1, [&](size_t lo, size_t hi) {
            for (size_t k = lo; k < hi; ++k) build_terms(k);
          });
        });
      });
  parallel_for(1, source_count, 512, [&](size_t lo, size_t hi) {
    for (size_t g = lo; g < hi; ++g) make_source(g, problem.sources[g]);
  });
  return out;
}

Result<CompiledConstraints> compile_constraints(const ConstraintAst& ast,
                                                std::span<const PolyVariant> virtual_sources,
                                                const EqSpec& eq, B128 alpha) {
  return compile_constraints_in_runs(ast, virtual_sources, eq, alpha,
                                     default_runs(ast.roots.size()));
}

}  // namespace zintra
