/*
 * Checks a store that keeps one copy of each distinct label and hands out views into it, limited
 * to 256 bytes per label and 65,536 bytes over the distinct labels. Equal data pointers show that
 * two calls share a copy, and total() shows which calls used up space.
 */
#include "statement/label_interner.h"

#include <gtest/gtest.h>

#include <string>

#include "statement_builders.h"

namespace zintra {
namespace {

using statement_test::outcome;
using statement_test::Outcome;

TEST(LabelInternerTest, RepeatedLabelSharesOneCopy) {
  LabelInterner interner;
  std::string text = "gamma";
  auto a = interner.intern(text);
  text[0] = 'G';  // the copy must not alias the caller's bytes
  auto b = interner.intern("gamma");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(*a, "gamma");
  EXPECT_EQ(interner.total(), 5u);
}

TEST(LabelInternerTest, LengthLimit) {
  LabelInterner interner;
  const Outcome too_long{"wire", "label exceeds 256 bytes"};
  EXPECT_EQ(outcome(interner.intern(std::string(257, 'a'))), too_long);
  // A refused label takes nothing from the budget.
  EXPECT_EQ(interner.total(), 0u);
  auto ok = interner.intern(std::string(256, 'a'));
  ASSERT_TRUE(ok.ok());
  // Too long even though a prefix of it is stored.
  EXPECT_EQ(outcome(interner.intern(std::string(257, 'a'))), too_long);
  EXPECT_EQ(interner.total(), 256u);
}

TEST(LabelInternerTest, TotalLimitCountsDistinctBytesOnly) {
  LabelInterner interner;
  // 256 distinct labels of 256 bytes: exactly 65,536 bytes.
  std::vector<std::string_view> stored;
  for (int i = 0; i < 256; ++i) {
    std::string label(256, 'x');
    // The first byte runs through all 256 char values, which makes the labels distinct although
    // their other 255 bytes agree.
    label[0] = static_cast<char>(i);
    auto r = interner.intern(label);
    ASSERT_TRUE(r.ok()) << i;
    stored.push_back(*r);
  }
  EXPECT_EQ(interner.total(), 65536u);
  const Outcome full{"wire", "distinct label bytes exceed 64 KB"};
  // With the budget used up exactly, a single new byte is refused, while a label already stored
  // costs nothing and still succeeds.
  EXPECT_EQ(outcome(interner.intern("y")), full);
  EXPECT_EQ(interner.total(), 65536u);
  // Stored labels and the empty label still intern.
  std::string again(256, 'x');
  again[0] = 7;
  auto r = interner.intern(again);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data(), stored[7].data());
  auto empty1 = interner.intern("");
  auto empty2 = interner.intern("");
  ASSERT_TRUE(empty1.ok() && empty2.ok());
  EXPECT_EQ(empty1->data(), empty2->data());
  EXPECT_TRUE(empty1->empty());
  EXPECT_EQ(interner.total(), 65536u);
}

TEST(LabelInternerTest, TrailingZeroMakesADifferentLabel) {
  LabelInterner interner;
  auto a = interner.intern(std::string_view("ab", 2));
  // The length is part of the label, so nothing is cut at the zero byte: 2 + 3 bytes give the
  // total of 5.
  auto b = interner.intern(std::string_view("ab\0", 3));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ(b->size(), 3u);
  EXPECT_EQ(interner.total(), 5u);
}

TEST(LabelInternerTest, CopiesOutliveTheInterner) {
  // Declared outside the block because the view owns nothing: this handle keeps the bytes alive
  // once the interner is destroyed.
  std::shared_ptr<LabelStore> store;
  std::string_view label;
  {
    LabelInterner interner;
    label = interner.intern("r_bus").value();
    store = interner.store();
  }
  EXPECT_EQ(label, "r_bus");
}

}  // namespace
}  // namespace zintra
