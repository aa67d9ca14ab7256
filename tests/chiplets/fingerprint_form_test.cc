#include "chiplets/fingerprint_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "chiplets/registry.h"
#include "support/ast_builder.h"
#include "support/fingerprint_cases.h"

namespace zintra {
namespace {

using test::AstBuilder;
using test::small_def;

bool matches(const FingerprintForm& form, const ChipletDef& d) {
  uint64_t work = 0;
  return form.matches(fingerprinted(d), work);
}

// The nodes written parents first (every index reversed), roots and all else unchanged.
void reverse_arena(ChipletDef& d) {
  ConstraintAst& ast = d.constraint_ast;
  const auto flip = [&](uint32_t& i) { i = static_cast<uint32_t>(ast.nodes.size() - 1 - i); };
  for (AstNode& n : ast.nodes) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, AstNode::Add> || std::is_same_v<V, AstNode::Mul>) {
            flip(v.left), flip(v.right);
          } else if constexpr (std::is_same_v<V, AstNode::Scale>) {
            flip(v.child);
          } else if constexpr (std::is_same_v<V, AstNode::Sum>) {
            for (uint32_t& c : v.children) flip(c);
          }
        },
        n.node);
  }
  std::reverse(ast.nodes.begin(), ast.nodes.end());
  for (uint32_t& r : ast.roots) flip(r);
}

// Edits a form must judge like the fingerprint, beside the shared ones: what its digests
// truncate, node orders it must walk, nodes no root reaches, and lists one entry longer.
test::NamedEdits form_edits() {
  return {
      {"column index past 32 bits",  // the digest keeps the low 32 bits
       [](ChipletDef& d) {
         for (AstNode& n : d.constraint_ast.nodes)
           if (auto* c = std::get_if<AstNode::Column>(&n.node)) c->col_index += uint64_t{1} << 32;
       }},
      {"parents first", reverse_arena},
      {"parents first, reordered",
       [](ChipletDef& d) {
         test::fingerprint_keeping_edits().back().second(d);
         reverse_arena(d);
       }},
      {"unreachable nodes",
       [](ChipletDef& d) {
         AstBuilder b{d.constraint_ast};
         b.mul(b.col(9), b.sum({0, 1, 2}));
         d.constraint_ast = std::move(b.ast);
       }},
      {"sum child added",
       [](ChipletDef& d) {
         for (AstNode& n : d.constraint_ast.nodes)
           if (auto* s = std::get_if<AstNode::Sum>(&n.node)) s->children.push_back(0);
       }},
      {"root added",
       [](ChipletDef& d) { d.constraint_ast.roots.push_back(d.constraint_ast.roots[0]); }},
      {"column added", [](ChipletDef& d) { d.virtual_column_layout.push_back(ColumnType::Bit); }},
      {"endpoint dropped", [](ChipletDef& d) { d.permutation_checks.pop_back(); }},
  };
}

// A form matches a table exactly when the table's fingerprint is its definition's, whichever
// edit made the table; the main table's fields are read the same way.
TEST(FingerprintFormTest, MatchesExactlyTheFingerprintsEqualToItsOwn) {
  const ChipletDef base = small_def();
  const FingerprintForm form = FingerprintForm::of(fingerprinted(base)).value();
  EXPECT_EQ(form.counts(), (FingerprintCounts{3, 2, 2}));
  EXPECT_TRUE(matches(form, base));
  const Fingerprint want = chiplet_fingerprint(base);
  int kept = 0;
  for (const test::NamedEdits& edits :
       {test::fingerprint_keeping_edits(), test::fingerprint_altering_edits(), form_edits()}) {
    for (const auto& [what, edit] : edits) {
      ChipletDef d = base;
      edit(d);
      const bool same = chiplet_fingerprint(d) == want;
      kept += same;
      EXPECT_EQ(matches(form, d), same) << what;
      Program p;
      p.virtual_column_layout = d.effective_virtual_layout();
      p.constraint_ast = d.constraint_ast;
      p.permutation_checks = d.permutation_checks;
      uint64_t work = 0;
      EXPECT_EQ(form.matches(fingerprinted(p), work), same) << what;
    }
  }
  EXPECT_EQ(kept, 13);  // the shared keeping edits and the first four above

  // A definition must list children first to have a form.
  ChipletDef reversed = base;
  reverse_arena(reversed);
  EXPECT_FALSE(FingerprintForm::of(fingerprinted(reversed)));
}

// A definition whose roots every table below repeats at some root and column offset.
ChipletDef stretch_def() {
  ChipletDef d;
  d.virtual_column_layout.assign(2, ColumnType::B32);
  AstBuilder b;
  const uint32_t c0 = b.col(0), c1n = b.col(1, true);
  b.root(b.mul(c0, c1n)).root(b.scale(test::FINGERPRINT_K2, b.add(c1n, c0)));
  d.constraint_ast = std::move(b.ast);
  return d;
}

// The definition's roots written at columns `shift` and up, after a root on column 0.
ConstraintAst table_with_stretch(uint64_t shift) {
  AstBuilder b;
  b.root(b.col(0));
  const uint32_t c0 = b.col(shift), c1n = b.col(shift + 1, true);
  b.root(b.mul(c0, c1n)).root(b.scale(test::FINGERPRINT_K2, b.add(c1n, c0)));
  b.root(b.col(shift + 1));
  return std::move(b.ast);
}

// A run of roots repeats the form's roots exactly when its run digest equals the definition's,
// over every start (inside, at and past the root list's end, overflowing) and base (below,
// at and above the stretch's columns).
TEST(FingerprintFormTest, RootRunsAgreeWithTheirDigests) {
  const ChipletDef d = stretch_def();
  const FingerprintForm form = FingerprintForm::of(fingerprinted(d)).value();
  const std::optional<Fingerprint> want = hash_ast_roots(d.constraint_ast, 0, 2, 0);
  ASSERT_TRUE(want);
  for (uint64_t shift : {0u, 3u}) {
    const ConstraintAst ast = table_with_stretch(shift);
    FormMemo memo;  // one memo across bases, as a selection keeps it
    int found = 0;
    for (uint64_t base : {0u, 2u, 3u, 4u, 0u, 3u}) {
      for (uint64_t start :
           {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, UINT64_MAX}) {
        const bool same = hash_ast_roots(ast, start, 2, base) == want;
        found += same;
        EXPECT_EQ(form.repeats_roots(ast, start, base, memo), same)
            << shift << " " << base << " " << start;
      }
    }
    EXPECT_EQ(found, 2) << shift;  // start 1 at base `shift`, twice
  }
}

TEST(FingerprintFormTest, DeepArenasInEitherOrderFinish) {
  ChipletDef d;
  d.virtual_column_layout.assign(1, ColumnType::B32);
  AstBuilder b;
  uint32_t top = b.col(0);
  for (int i = 0; i < 100000; ++i) top = b.add(top, b.cnst(test::FINGERPRINT_K2));
  b.root(top);
  d.constraint_ast = std::move(b.ast);
  const FingerprintForm form = FingerprintForm::of(fingerprinted(d)).value();
  EXPECT_TRUE(matches(form, d));
  ChipletDef reversed = d;
  reverse_arena(reversed);
  EXPECT_TRUE(matches(form, reversed));
  // The constant nearest the root changed.
  for (AstNode& n : reversed.constraint_ast.nodes) {
    if (auto* c = std::get_if<AstNode::Const>(&n.node)) {
      c->value = test::FINGERPRINT_K1;
      break;
    }
  }
  EXPECT_FALSE(matches(form, reversed));
}

TEST(FingerprintFormTest, LazyFormIsPublishedOnceAndSharedByEveryThread) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const ChipletDef base = small_def();
  const LazyFingerprintForm lazy(fingerprinted(base).counts(), [calls, base] {
    ++*calls;
    return std::optional<ChipletDef>(base);
  });
  std::vector<const FingerprintForm*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = lazy.get(); });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const FingerprintForm* f : seen) EXPECT_EQ(f, seen[0]);
  EXPECT_TRUE(matches(*seen[0], base));
  const int built = *calls;
  EXPECT_GE(built, 1);
  EXPECT_EQ(lazy.get(), seen[0]);
  EXPECT_EQ(*calls, built);

  // A factory that gives no definition, or one of other counts, gives no form.
  EXPECT_EQ(LazyFingerprintForm({3, 2, 2}, [] { return std::optional<ChipletDef>(); }).get(),
            nullptr);
  EXPECT_EQ(
      LazyFingerprintForm({3, 2, 1}, [base] { return std::optional<ChipletDef>(base); }).get(),
      nullptr);
}

// The registry answers through forms only when every entry has one it can build; a table
// whose counts no form has is known to match nothing without any form being built.
TEST(FingerprintFormTest, RegistryMatchKnowsOnlyWhatItsFormsTell) {
  const ChipletDef small = small_def();
  const ChipletDef stretch = stretch_def();
  auto form_of = [](const ChipletDef& d) {
    return std::make_shared<LazyFingerprintForm>(fingerprinted(d).counts(),
                                                 [d] { return std::optional<ChipletDef>(d); });
  };
  auto failing = std::make_shared<LazyFingerprintForm>(fingerprinted(stretch).counts(),
                                                       [] { return std::optional<ChipletDef>(); });
  ChipletDef other = small;
  test::fingerprint_altering_edits()[0].second(other);
  uint64_t work = 0;

  KernelRegistry formed;
  formed.insert(chiplet_fingerprint(small), {}, form_of(small));
  formed.insert(chiplet_fingerprint(stretch), {}, form_of(stretch));
  KernelRegistry::Match m = formed.match(fingerprinted(small), work);
  ASSERT_TRUE(m.known && m.key);
  EXPECT_EQ(*m.key, chiplet_fingerprint(small));
  m = formed.match(fingerprinted(stretch), work);
  ASSERT_TRUE(m.known && m.key);
  EXPECT_EQ(*m.key, chiplet_fingerprint(stretch));
  m = formed.match(fingerprinted(other), work);
  EXPECT_TRUE(m.known && !m.key);

  KernelRegistry with_failing;
  with_failing.insert(chiplet_fingerprint(small), {}, form_of(small));
  with_failing.insert(chiplet_fingerprint(stretch), {}, failing);
  EXPECT_FALSE(with_failing.match(fingerprinted(stretch), work).known);
  m = with_failing.match(fingerprinted(small), work);
  EXPECT_TRUE(m.known && m.key);

  KernelRegistry formless = formed;
  formless.insert(Fingerprint{}, {});
  EXPECT_FALSE(formless.match(fingerprinted(small), work).known);
}

}  // namespace
}  // namespace zintra
