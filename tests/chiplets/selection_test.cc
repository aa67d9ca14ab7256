#include "chiplets/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chiplets/builtin_entries.h"
#include "statement/lowering.h"
#include "support/ast_builder.h"
#include "support/cover_kernel.h"

namespace zintra {
namespace {

using test::AstBuilder;
using CT = ColumnType;

using FakeKernel = test::CoverKernel;

// What a recording builder saw: its tag, its slices, and the sources it found for columns
// 0 and 1 on the current row and column 0 on the next.
struct Call {
  std::string tag;
  std::vector<B128> coefficients;
  std::vector<uint64_t> offsets;
  std::vector<std::optional<uint64_t>> lookups;
};

// Ranges handed out in call order; an exhausted queue hands out the builder's whole slice,
// and a none entry makes the builder give no kernel.
struct Script {
  std::vector<Call> calls;
  std::deque<std::optional<TermRange>> ranges;
};

KernelBuilder recorder(std::shared_ptr<Script> s, std::string tag) {
  return [s, tag](const SourceColumnMap& m, std::span<const B128> coefficients,
                  std::span<const uint64_t> offsets) -> std::unique_ptr<ChipletKernel> {
    s->calls.push_back({tag,
                        {coefficients.begin(), coefficients.end()},
                        {offsets.begin(), offsets.end()},
                        {m.find(0, false), m.find(1, false), m.find(0, true)}});
    std::optional<TermRange> r = TermRange{offsets.front(), offsets.back()};
    if (!s->ranges.empty()) {
      r = s->ranges.front();
      s->ranges.pop_front();
    }
    if (!r) return nullptr;
    return std::make_unique<FakeKernel>(*r);
  };
}

// A definition of `width` B32 columns whose roots are written by `roots`.
ChipletDef def_of(std::string name, uint64_t width, const std::function<void(AstBuilder&)>& roots) {
  ChipletDef d;
  d.name = std::move(name);
  d.num_columns = width;
  d.column_layout.assign(width, CT::B32);
  d.virtual_column_layout = d.column_layout;
  AstBuilder b;
  roots(b);
  d.constraint_ast = std::move(b.ast);
  return d;
}

void col_root(AstBuilder& b, uint64_t c) { b.root(b.col(c)); }
void pair_root(AstBuilder& b, uint64_t c) { b.root(b.mul(b.col(c), b.col(c + 1))); }

const ChipletDef D_COL = def_of("col", 1, [](AstBuilder& b) { col_root(b, 0); });
const ChipletDef D_PAIR = def_of("pair", 2, [](AstBuilder& b) { pair_root(b, 0); });

// The compiler's outputs for a table: root i has coefficient 100 + i; terms as given by
// `offsets`; column c is source 1000 + c on its row and 2000 + c on the next.
struct Compiled {
  std::vector<B128> coefficients;
  std::vector<uint64_t> offsets;
  SourceColumnMap::Table columns;
};

Compiled compiled(const ConstraintAst& ast, std::vector<uint64_t> offsets = {}) {
  Compiled c;
  for (size_t i = 0; i < ast.roots.size(); ++i) c.coefficients.push_back(B128(100 + i, 0));
  if (offsets.empty()) {
    for (size_t i = 0; i <= ast.roots.size(); ++i) offsets.push_back(2 * i);
  }
  c.offsets = std::move(offsets);
  for (uint64_t col = 0; col < 64; ++col) {
    c.columns[{col, false}] = 1000 + col;
    c.columns[{col, true}] = 2000 + col;
  }
  return c;
}

std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const KernelList& ks) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& k : ks)
    out.push_back({k->covered_term_indices().start, k->covered_term_indices().end});
  return out;
}

std::vector<std::string> tags_of(const Script& s) {
  std::vector<std::string> out;
  for (const Call& c : s.calls) out.push_back(c.tag);
  return out;
}

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
using Tags = std::vector<std::string>;
using U64s = std::vector<uint64_t>;

// Entries keyed by the definitions' fingerprints; with `formed`, each with its definition's form,
// so tables are compared with the forms instead of hashed.
KernelRegistry registry_of(std::shared_ptr<Script> s,
                           std::vector<std::pair<const ChipletDef*, std::string>> defs,
                           bool formed) {
  KernelRegistry r;
  for (const auto& [d, tag] : defs) {
    std::shared_ptr<const LazyFingerprintForm> form;
    if (formed) {
      form = std::make_shared<LazyFingerprintForm>(
          fingerprinted(*d).counts(), [def = *d] { return std::optional<ChipletDef>(def); });
    }
    r.insert(chiplet_fingerprint(*d), {nullptr, recorder(s, tag)}, std::move(form));
  }
  return r;
}

// The cases that select through a registry run with tables hashed and compared with forms.
class RegistrySelectionTest : public testing::TestWithParam<bool> {
 protected:
  bool formed() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(HashedAndFormed, RegistrySelectionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Formed" : "Hashed";
                         });

// A chiplet table: root 0 reads column 5, root 1 multiplies columns 3 and 4.
ChipletDef table_def() {
  ChipletDef t = def_of("table", 8, [](AstBuilder& b) {
    col_root(b, 5);
    pair_root(b, 3);
  });
  t.inline_chiplets = {D_COL, D_PAIR};
  t.inline_chiplet_kernels = {{0, 0, 5}, {1, 1, 3}};
  return t;
}

TEST_P(RegistrySelectionTest, WholeTableFirstThenHints) {
  const ChipletDef t = table_def();
  const Compiled c = compiled(t.constraint_ast);
  auto s = std::make_shared<Script>();
  s->ranges = {TermRange{0, 2}};  // the whole-table kernel covers root 0 only
  const KernelRegistry reg =
      registry_of(s, {{&t, "table"}, {&D_COL, "col"}, {&D_PAIR, "pair"}}, formed());

  KernelList ks =
      select_chiplet_table_kernels(reg, t, t.constraint_ast, c.columns, c.coefficients, c.offsets);
  EXPECT_EQ(tags_of(*s), (Tags{"table", "col", "pair"}));
  // The col kernel overlaps the table's and is dropped; the pair kernel only touches it.
  EXPECT_EQ(ranges_of(ks), (Ranges{{0, 2}, {2, 4}}));
  ASSERT_EQ(s->calls.size(), 3u);
  EXPECT_EQ(s->calls[0].offsets, (U64s{0, 2, 4}));
  EXPECT_EQ(s->calls[0].coefficients.size(), 2u);
  EXPECT_EQ(s->calls[0].lookups[0], 1000u);
  // Inline builders get the root's slices and the map shifted by the column offset.
  EXPECT_EQ(s->calls[1].offsets, (U64s{0, 2}));
  EXPECT_EQ(s->calls[1].coefficients, (std::vector<B128>{B128(100, 0)}));
  EXPECT_EQ(s->calls[1].lookups, (std::vector<std::optional<uint64_t>>{1005, 1006, 2005}));
  EXPECT_EQ(s->calls[2].offsets, (U64s{2, 4}));
  EXPECT_EQ(s->calls[2].coefficients, (std::vector<B128>{B128(101, 0)}));
  EXPECT_EQ(s->calls[2].lookups, (std::vector<std::optional<uint64_t>>{1003, 1004, 2003}));

  // A registered table whose builder gives none still has its hints walked.
  s->calls.clear();
  s->ranges = {std::nullopt};
  ks = select_chiplet_table_kernels(reg, t, t.constraint_ast, c.columns, c.coefficients, c.offsets);
  EXPECT_EQ(tags_of(*s), (Tags{"table", "col", "pair"}));
  EXPECT_EQ(ranges_of(ks), (Ranges{{0, 2}, {2, 4}}));

  // Nothing registered: nothing is called.
  EXPECT_TRUE(select_chiplet_table_kernels(KernelRegistry{}, t, t.constraint_ast, c.columns,
                                           c.coefficients, c.offsets)
                  .empty());
}

TEST_P(RegistrySelectionTest, RepeatedTablesMatchOnlyThemselves) {
  // A table selected again is matched again, and a table differing in one column is never
  // taken for it, in any order.
  const ChipletDef t = def_of("t", 8, [](AstBuilder& b) { pair_root(b, 3); });
  const ChipletDef other = def_of("t", 8, [](AstBuilder& b) { pair_root(b, 4); });
  const Compiled c = compiled(t.constraint_ast);
  auto s = std::make_shared<Script>();
  const KernelRegistry reg = registry_of(s, {{&t, "t"}}, formed());
  for (const ChipletDef* d : {&t, &other, &t, &other, &t}) {
    s->calls.clear();
    const KernelList ks = select_chiplet_table_kernels(reg, *d, d->constraint_ast, c.columns,
                                                       c.coefficients, c.offsets);
    EXPECT_EQ(tags_of(*s), d == &t ? Tags{"t"} : Tags{}) << d->constraint_ast.nodes.size();
    EXPECT_EQ(ks.size(), d == &t ? 1u : 0u);
  }
}

// A key read before compiling gives the selection made without one: same builder calls, same
// kernels, for chiplet and main tables, matched or not; an empty registry reads no key.
TEST_P(RegistrySelectionTest, KeysReadEarlySelectTheSame) {
  const ChipletDef t = table_def();
  const ChipletDef other = def_of("t", 8, [](AstBuilder& b) { pair_root(b, 4); });
  const Compiled c = compiled(t.constraint_ast);
  auto s = std::make_shared<Script>();
  const KernelRegistry reg =
      registry_of(s, {{&t, "table"}, {&D_COL, "col"}, {&D_PAIR, "pair"}}, formed());
  for (const ChipletDef* d : {&t, &other, &t}) {
    for (const bool early : {false, true}) {
      s->calls.clear();
      s->ranges = {TermRange{0, 2}};
      const std::optional<TableKey> key = chiplet_table_key(reg, *d);
      ASSERT_TRUE(key.has_value());
      // A formed registry names no key for a table it does not hold.
      if (d == &t || !formed()) {
        EXPECT_EQ(key->fingerprint, chiplet_fingerprint(*d));
      } else {
        EXPECT_EQ(key->fingerprint, std::nullopt);
      }
      const KernelList ks =
          early ? select_chiplet_table_kernels(reg, *d, key, d->constraint_ast, c.columns,
                                               c.coefficients, c.offsets)
                : select_chiplet_table_kernels(reg, *d, d->constraint_ast, c.columns,
                                               c.coefficients, c.offsets);
      EXPECT_EQ(tags_of(*s), d == &t ? (Tags{"table", "col", "pair"}) : Tags{});
      EXPECT_EQ(ranges_of(ks), d == &t ? (Ranges{{0, 2}, {2, 4}}) : Ranges{});
    }
  }
  EXPECT_FALSE(chiplet_table_key(KernelRegistry{}, t).has_value());
  EXPECT_FALSE(main_table_key(KernelRegistry{}, Program{}).has_value());
}

// A main table of roots reading columns 0..3, with a parent definition (roots: columns 0
// and 1) that nests the col definition twice.
Program nested_program() {
  Program p;
  p.virtual_column_layout.assign(8, CT::B32);
  AstBuilder b;
  for (uint64_t c = 0; c < 4; ++c) col_root(b, c);
  p.constraint_ast = std::move(b.ast);
  ChipletDef parent = def_of("parent", 2, [](AstBuilder& b) {
    col_root(b, 0);
    col_root(b, 1);
  });
  parent.inline_chiplets = {D_COL};
  parent.inline_chiplet_kernels = {{0, 0, 0}, {0, 1, 1}};
  p.inline_chiplets = {parent, D_COL};
  p.inline_chiplet_kernels = {{0, 0, 0}, {1, 3, 3}};
  return p;
}

TEST_P(RegistrySelectionTest, NestedHintsInPreOrder) {
  const Program p = nested_program();
  const Compiled c = compiled(p.constraint_ast);
  auto s = std::make_shared<Script>();
  s->ranges = {std::nullopt};  // the parent's builder gives none
  const KernelRegistry reg =
      registry_of(s, {{&p.inline_chiplets[0], "parent"}, {&D_COL, "col"}}, formed());
  KernelList ks =
      select_main_table_kernels(reg, p, p.constraint_ast, c.columns, c.coefficients, c.offsets);
  EXPECT_EQ(tags_of(*s), (Tags{"parent", "col", "col", "col"}));
  ASSERT_EQ(s->calls.size(), 4u);
  EXPECT_EQ(s->calls[0].offsets, (U64s{0, 2, 4}));
  EXPECT_EQ(s->calls[1].offsets, (U64s{0, 2}));
  EXPECT_EQ(s->calls[2].offsets, (U64s{2, 4}));
  EXPECT_EQ(s->calls[2].lookups[0], 1001u);
  EXPECT_EQ(s->calls[3].offsets, (U64s{6, 8}));
  EXPECT_EQ(ranges_of(ks), (Ranges{{0, 2}, {2, 4}, {6, 8}}));
}

TEST_P(RegistrySelectionTest, MainTableKeyReadEarlySelectsTheSame) {
  const Program p = nested_program();
  const Compiled c = compiled(p.constraint_ast);
  auto s = std::make_shared<Script>();
  const KernelRegistry reg =
      registry_of(s, {{&p.inline_chiplets[0], "parent"}, {&D_COL, "col"}}, formed());
  const std::optional<TableKey> key = main_table_key(reg, p);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->fingerprint, formed() ? std::nullopt : std::optional(chiplet_fingerprint(p)));
  s->ranges = {std::nullopt};
  const KernelList ks = select_main_table_kernels(reg, p, key, p.constraint_ast, c.columns,
                                                  c.coefficients, c.offsets);
  EXPECT_EQ(tags_of(*s), (Tags{"parent", "col", "col", "col"}));
  EXPECT_EQ(ranges_of(ks), (Ranges{{0, 2}, {2, 4}, {6, 8}}));
}

TEST_P(RegistrySelectionTest, BadHintsAreSkippedAndSiblingsWalked) {
  Program p = nested_program();
  ChipletDef& parent = p.inline_chiplets[0];
  parent.inline_chiplet_kernels = {{9, 0, 0},           // no such inline chiplet
                                   {0, UINT64_MAX, 0},  // root offset overflows
                                   {0, 0, UINT64_MAX},  // column offset overflows
                                   {0, 1, 1}};
  parent.inline_chiplet_kernels.push_back({0, 1, 1});  // walked twice: two calls
  p.inline_chiplet_kernels = {{5, 0, 0},               // no such inline chiplet
                              {0, 1, 0},               // parent at root 1: its stretch differs
                              {1, UINT64_MAX, 0},      // run end overflows
                              {1, 4, 0},               // run past the coefficients
                              {0, 0, 0},          {1, 3, 3}};
  const Compiled c = compiled(p.constraint_ast);
  auto s = std::make_shared<Script>();
  const KernelRegistry reg = registry_of(s, {{&parent, "parent"}, {&D_COL, "col"}}, formed());
  KernelList ks =
      select_main_table_kernels(reg, p, p.constraint_ast, c.columns, c.coefficients, c.offsets);
  // The parent at root 0 covers [0, 4), so its nested col kernel at root 1 is dropped.
  EXPECT_EQ(tags_of(*s), (Tags{"parent", "col", "col", "col"}));
  EXPECT_EQ(ranges_of(ks), (Ranges{{0, 4}, {6, 8}}));

  // Offsets one short of the run's end: no kernel, no call.
  Compiled short_c = c;
  short_c.offsets.pop_back();
  s->calls.clear();
  p.inline_chiplet_kernels = {{1, 3, 3}};
  EXPECT_TRUE(select_main_table_kernels(reg, p, p.constraint_ast, short_c.columns,
                                        short_c.coefficients, short_c.offsets)
                  .empty());
  EXPECT_TRUE(s->calls.empty());
}

TEST_P(RegistrySelectionTest, StretchMustMatchTheDefinition) {
  ChipletDef t = table_def();  // roots: column 5; columns 3 * 4
  t.inline_chiplet_kernels = {
      {0, 0, 6},  // column 5 below the offset: no digest
      {0, 1, 3},  // a product is not a column
      {1, 1, 2},  // columns 1 * 2 relative to the offset, not 0 * 1
      {0, 0, 4},  // column 1 relative to the offset, not 0
      {1, 1, 3},  // the match
  };
  const Compiled c = compiled(t.constraint_ast);
  auto s = std::make_shared<Script>();
  const KernelRegistry reg = registry_of(s, {{&D_COL, "col"}, {&D_PAIR, "pair"}}, formed());
  KernelList ks =
      select_chiplet_table_kernels(reg, t, t.constraint_ast, c.columns, c.coefficients, c.offsets);
  EXPECT_EQ(tags_of(*s), (Tags{"pair"}));
  EXPECT_EQ(ranges_of(ks), (Ranges{{2, 4}}));

  // The same stretch through the single-task entry point.
  InlineKernelTask task{&t.inline_chiplets[1], 1, 1, 3};
  EXPECT_TRUE(
      build_inline_kernel(reg, task, t.constraint_ast, c.columns, c.coefficients, c.offsets));
  task.column_offset = 2;
  EXPECT_FALSE(
      build_inline_kernel(reg, task, t.constraint_ast, c.columns, c.coefficients, c.offsets));
}

TEST_P(RegistrySelectionTest, OverlappingKernelsAreDropped) {
  // Five column roots; root 2 has no terms: ranges [0,2) [2,4) [4,4) [4,6) [6,8).
  Program p;
  p.virtual_column_layout.assign(8, CT::B32);
  AstBuilder b;
  for (uint64_t r = 0; r < 5; ++r) col_root(b, r);
  p.constraint_ast = std::move(b.ast);
  p.inline_chiplets = {D_COL};
  p.inline_chiplet_kernels = {{0, 1, 1}, {0, 2, 2}, {0, 4, 4}, {0, 0, 0}, {0, 0, 0}, {0, 3, 3}};
  const Compiled c = compiled(p.constraint_ast, {0, 2, 4, 4, 6, 8});
  auto s = std::make_shared<Script>();
  s->ranges = {TermRange{2, 6},   // kept
               TermRange{4, 4},   // empty, strictly inside [2, 6): dropped
               TermRange{6, 8},   // touches [2, 6): kept
               TermRange{0, 3},   // overlaps [2, 6): dropped
               TermRange{0, 2},   // touches: kept
               TermRange{6, 6}};  // empty at the edge of [6, 8) but holds no constraint's range
  const KernelRegistry reg = registry_of(s, {{&D_COL, "col"}}, formed());
  KernelList ks =
      select_main_table_kernels(reg, p, p.constraint_ast, c.columns, c.coefficients, c.offsets);
  EXPECT_EQ(s->calls.size(), 6u);
  EXPECT_EQ(ranges_of(ks), (Ranges{{2, 6}, {6, 8}, {0, 2}}));
}

TEST(SelectionTest, AcceptKernelNeedsOneWholeConstraint) {
  const U64s offsets{0, 2, 4, 4};
  struct Case {
    uint64_t n;
    TermRange range;
    bool kept;
  };
  const std::vector<Case> cases = {
      {0, {0, 4}, false},                     // no constraints
      {2, {1, 5}, true},                      // holds [2, 4)
      {2, {1, 3}, false},                     // overlaps both, holds neither
      {2, {0, 2}, true},  {3, {4, 4}, true},  // the empty range of constraint 2
      {2, {4, 4}, false},
  };
  for (const Case& k : cases) {
    auto kept = accept_kernel(std::make_unique<FakeKernel>(k.range), k.n, offsets);
    EXPECT_EQ(kept != nullptr, k.kept)
        << k.n << " [" << k.range.start << ", " << k.range.end << ")";
  }
  EXPECT_THROW(accept_kernel(std::make_unique<FakeKernel>(TermRange{0, 4}), 4, offsets), Abort);
}

TEST(SelectionTest, SortedUniqueIds) {
  EXPECT_EQ(sorted_unique_ids({5, 3, 5, 1}), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(sorted_unique_ids({}), (std::vector<uint32_t>{}));
  EXPECT_EQ(sorted_unique_ids({UINT32_MAX, 0}), (std::vector<uint32_t>{0, UINT32_MAX}));
  // 2^32 + 1 would alias source 1.
  EXPECT_EQ(sorted_unique_ids({1, (uint64_t{1} << 32) + 1}), std::nullopt);
}

TEST(SelectionTest, SortedUniqueIdsDenseAndSparse) {
  std::mt19937_64 rng(7);
  // Ids below a small bound and ids spread over 32 bits, against an ordered set.
  for (uint64_t bound : {uint64_t{50}, uint64_t{5000}, uint64_t{1} << 32}) {
    for (size_t n : {1, 100, 3000}) {
      std::vector<uint64_t> ids;
      std::set<uint32_t> want;
      for (size_t i = 0; i < n; ++i) {
        ids.push_back(rng() % bound);
        want.insert(static_cast<uint32_t>(ids.back()));
      }
      EXPECT_EQ(sorted_unique_ids(ids), (std::vector<uint32_t>(want.begin(), want.end())))
          << bound << " " << n;
    }
  }
}

TEST(SelectionTest, ShiftedMapHidesColumnsBelowTheOffset) {
  SourceColumnMap::Table t{{{3, false}, 7}, {{5, true}, 9}};
  EXPECT_EQ(SourceColumnMap(t, 3).find(0, false), 7u);
  EXPECT_EQ(SourceColumnMap(t, 3).find(2, true), 9u);
  EXPECT_EQ(SourceColumnMap(t, 4).find(0, false), std::nullopt);
  EXPECT_EQ(SourceColumnMap(t, 4).find(UINT64_MAX, false), std::nullopt);
}

TEST_P(RegistrySelectionTest, ManyHintsStopAtTheCap) {
  constexpr int DEPTH = 100000;
  auto chain = [](AstBuilder& b, uint64_t col) {
    uint32_t x = b.col(col);
    for (int i = 0; i < DEPTH; ++i) x = b.add(x, b.cnst(B128(3, 0)));
    return x;
  };
  const ChipletDef d = def_of("chain", 1, [&](AstBuilder& b) { b.root(chain(b, 0)); });
  Program p;
  p.virtual_column_layout.assign(8, CT::B32);
  AstBuilder b;
  uint32_t top = chain(b, 7);
  b.root(top).root(top);
  p.constraint_ast = std::move(b.ast);
  p.inline_chiplets = {d};
  // Every hint re-hashes the whole stretch under its own column offset; only offset 7
  // matches. The last hint matches root 1 but comes after the cap.
  for (uint64_t i = 0; i < DEPTH; ++i) p.inline_chiplet_kernels.push_back({0, 0, i});
  p.inline_chiplet_kernels.push_back({0, 1, 7});
  const Compiled c = compiled(p.constraint_ast);
  auto s = std::make_shared<Script>();
  const KernelRegistry reg = registry_of(s, {{&d, "chain"}}, formed());
  KernelList ks =
      select_main_table_kernels(reg, p, p.constraint_ast, c.columns, c.coefficients, c.offsets);
  EXPECT_EQ(tags_of(*s), (Tags{"chain"}));
  EXPECT_EQ(ranges_of(ks), (Ranges{{0, 2}}));
}

// Every built-in definition, compiled over rows of zeros, selects the same one kernel with the
// key the table prover reads and with the key its definition's fingerprint gives.
TEST(SelectionTest, BuiltinsSelectTheSameWithEitherKey) {
  const KernelRegistry reg = KernelRegistry::with_builtins();
  const std::vector<B128> zeros(4, B128::zero());
  for (const BuiltinKernelEntry& e : builtin_kernel_entries()) {
    const std::optional<ChipletDef> def = e.entry.factory();
    ASSERT_TRUE(def);
    const std::vector<PolyVariant> sources(def->effective_virtual_layout().size(),
                                           PolyVariant::Values(zeros));
    const Result<CompiledConstraints> c = compile_constraints(
        def->constraint_ast, sources, {B128::one(), {B128(3, 0), B128(5, 0)}}, B128(7, 0));
    ASSERT_TRUE(c.ok()) << c.error().message();
    const std::optional<TableKey> read = chiplet_table_key(reg, *def);
    ASSERT_TRUE(read);
    AstDigestMemo memo;
    const std::optional<TableKey> hashed = TableKey{chiplet_fingerprint(*def, memo), memo.visits()};
    EXPECT_EQ(read->fingerprint, e.key);
    EXPECT_EQ(hashed->fingerprint, e.key);
    std::vector<KernelList> selected;
    for (const std::optional<TableKey>* key : {&read, &hashed}) {
      selected.push_back(select_chiplet_table_kernels(
          reg, *def, *key, def->constraint_ast, c.value().column_sources,
          c.value().root_coefficients, c.value().root_term_offsets));
    }
    ASSERT_EQ(selected[0].size(), 1u);
    ASSERT_EQ(selected[1].size(), 1u);
    const ChipletKernel& a = *selected[0][0];
    const ChipletKernel& b = *selected[1][0];
    EXPECT_EQ(ranges_of(selected[0]), ranges_of(selected[1]));
    EXPECT_LT(a.covered_term_indices().start, a.covered_term_indices().end);
    EXPECT_TRUE(std::ranges::equal(a.source_indices(), b.source_indices()));
  }
}

}  // namespace
}  // namespace zintra
