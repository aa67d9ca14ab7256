/*
 * Checks how trace columns become the sources that a prover reads, and how fixed columns then
 * replace some of them. An expander walks its entries in order and emits views into borrowed
 * buffers, so the tests compare addresses as well as values. Tables without an expander get one
 * source per physical column. Substitution edits the source list in place, entry by entry, and
 * replacements made before an error remain. The buffers have to outlive the columns and sources
 * made from them.
 */
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <string>

#include "statement/fixed_substitution.h"
#include "statement/virtual_expander.h"
#include "statement_builders.h"

namespace zintra {
namespace {

using namespace statement_test;
using CT = ColumnType;

constexpr uint64_t ROWS = 4;

// Backing buffers of every type, four rows each.
struct Buffers {
  // Each Bit value takes a whole byte. There are two B8 buffers so that a test can tell by address
  // which of two columns a source reads.
  std::array<uint8_t, ROWS> bits{0, 1, 1, 0};
  std::array<uint8_t, ROWS> b8a{0x02, 0x80, 0xff, 0x00};
  std::array<uint8_t, ROWS> b8b{0x11, 0x22, 0x33, 0x44};
  std::array<uint16_t, ROWS> b16{1, 2, 3, 4};
  std::array<uint32_t, ROWS> b32{1, 2, 3, 4};
  std::array<uint64_t, ROWS> b64{1, 2, 3, 4};
  std::array<B128, ROWS> b128{};

  // Returns the address itself, which the tests compare with the data pointer of a source. For B8
  // this is the first of the two buffers.
  const void* of(CT t) const {
    switch (t) {
      case CT::Bit:
        return bits.data();
      case CT::B8:
        return b8a.data();
      case CT::B16:
        return b16.data();
      case CT::B32:
        return b32.data();
      case CT::B64:
        return b64.data();
      case CT::B128:
        return b128.data();
    }
    return nullptr;
  }
  // The column borrows the buffer without owning it, so this object must stay alive while the
  // column is in use.
  ColumnData column(CT t) const { return ColumnData::borrowed(t, of(t), ROWS); }
};

// Columns of one type share a buffer, so {B8, B8} reads the same bytes twice. That will do where
// only types and counts matter.
std::vector<ColumnData> trace(const Buffers& buf, std::initializer_list<CT> types) {
  std::vector<ColumnData> out;
  for (CT t : types) out.push_back(buf.column(t));
  return out;
}

TEST(VirtualExpansionTest, SourcesViewTheTraceInVirtualOrder) {
  Buffers buf;
  std::vector<ColumnData> cols;
  cols.push_back(buf.column(CT::Bit));
  cols.push_back(ColumnData::borrowed(CT::B8, buf.b8a.data(), ROWS));
  cols.push_back(ColumnData::borrowed(CT::B8, buf.b8b.data(), ROWS));
  cols.push_back(buf.column(CT::B128));
  cols.push_back(buf.column(CT::B64));  // read by no entry
  VirtualExpanderBuilder b;
  // Physical column 0 is the control bit, 1 and 2 are the packed B8 columns and 3 is the B128
  // column. The reused entries name columns 1 and 2 again.
  b.control_bits(1).expand_bits(2, CT::B8).pass_through(1, CT::B128);
  b.reuse_pass_through(1, 2).reuse_expand_bits(2, 1);
  VirtualExpander ex = b.build().value();
  std::vector<PolyVariant> s = ex.expand(cols).value();
  ASSERT_EQ(s.size(), ex.virtual_count);
  ASSERT_EQ(s.size(), 1u + 16 + 1 + 2 + 8);

  struct Want {
    uint64_t tag;
    const void* data;
    uint64_t bit;
  };
  std::vector<Want> want;
  // Listed in the order of the builder calls. The expected tags are 27 for the Bit column, 3 for
  // one bit of a B8 column, and 32 and 28 for whole B128 and B8 columns.
  want.push_back({27, buf.bits.data(), 0});
  for (uint64_t i = 0; i < 8; ++i) want.push_back({3, buf.b8a.data(), i});
  for (uint64_t i = 0; i < 8; ++i) want.push_back({3, buf.b8b.data(), i});
  want.push_back({32, buf.b128.data(), 0});
  want.push_back({28, buf.b8a.data(), 0});
  want.push_back({28, buf.b8b.data(), 0});
  // Only the second B8 column has its bits reused, so these eight views point at b8b again.
  for (uint64_t i = 0; i < 8; ++i) want.push_back({3, buf.b8b.data(), i});
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].tag, want[i].tag) << i;
    EXPECT_EQ(s[i].data, want[i].data) << i;  // a view, never a copy
    EXPECT_EQ(s[i].count, ROWS) << i;
    // The bit position is compared just for single-bit sources; for whole columns the 0 in the
    // list is a filler.
    if (s[i].kind() == PolyKind::ExpandBit) {
      EXPECT_EQ(s[i].bit, want[i].bit) << i;
    }
  }
  // Bit 1 of byte 0x02 and the packed value itself read the same buffer.
  EXPECT_EQ(s[2].value_at(0), PolyVariant::ExpandBit(CT::B8, 1, buf.b8a.data(), ROWS).value_at(0));
  // Index 18 is the first reused whole column: one control bit, 16 expanded bits and the B128
  // column come before it.
  EXPECT_EQ(s[18].value_at(3), PolyVariant::Column(CT::B8, buf.b8a.data(), ROWS).value_at(3));
}

TEST(VirtualExpansionTest, ExpansionErrors) {
  Buffers buf;
  using Script = std::function<void(VirtualExpanderBuilder&)>;
  struct Case {
    const char* name;
    Script script;
    std::vector<CT> types;
    const char* message;
  };
  // Entries are checked in order, and within an entry a missing column is reported before a wrong
  // type. A trace with more columns than the entries use is accepted.
  std::vector<Case> cases = {
      {"missing PassThrough",
       [](auto& b) { b.pass_through(2, CT::B8); },
       {CT::B8},
       "missing physical column for PassThrough"},
      {"missing ControlBits",
       [](auto& b) { b.control_bits(2); },
       {CT::Bit},
       "missing physical column for ControlBits"},
      {"missing ExpandBits",
       [](auto& b) { b.control_bits(1).expand_bits(1, CT::B16); },
       {CT::Bit},
       "missing physical column for ExpandBits"},
      {"missing before type",
       [](auto& b) { b.pass_through(2, CT::B8); },
       {CT::B16},
       "missing physical column for PassThrough"},
      {"earlier entry first",
       [](auto& b) { b.pass_through(1, CT::B8).pass_through(1, CT::B16); },
       {CT::B16},
       "PassThrough B8: column type mismatch"},
      {"control not Bit",
       [](auto& b) { b.control_bits(2); },
       {CT::Bit, CT::B8},
       "control column must be Bit"},
      {"extra columns", [](auto& b) { b.control_bits(1); }, {CT::Bit, CT::B64, CT::B8}, nullptr},
  };
  const CT all[] = {CT::Bit, CT::B8, CT::B16, CT::B32, CT::B64, CT::B128};
  const char* names[] = {"Bit", "B8", "B16", "B32", "B64", "B128"};
  std::deque<std::string> messages;  // owns the generated texts, at stable addresses
  for (int t = 0; t < 6; ++t) {
    // Picks the next type in the list as the wrong one. B128 has no successor and takes B64
    // instead.
    CT other = t == 5 ? CT::B64 : all[t + 1];
    messages.push_back(std::string("PassThrough ") + names[t] + ": column type mismatch");
    cases.push_back({names[t],
                     [t, &all](auto& b) { b.pass_through(1, all[t]); },
                     {other},
                     messages.back().c_str()});
    // Only B8 to B64 can be expanded into bits. For Bit and B128 the builder itself fails, so
    // expand would not be reached.
    if (t >= 1 && t <= 4) {
      messages.push_back(std::string("ExpandBits ") + names[t] + ": column type mismatch");
      cases.push_back({names[t],
                       [t, &all](auto& b) { b.expand_bits(1, all[t]); },
                       {other},
                       messages.back().c_str()});
    }
  }
  for (const Case& c : cases) {
    VirtualExpanderBuilder b;
    c.script(b);
    // The scripts must build without error, since value() is taken directly; the expected failures
    // come from expand.
    VirtualExpander ex = b.build().value();
    std::vector<ColumnData> cols;
    for (CT t : c.types) cols.push_back(buf.column(t));
    Outcome want = c.message ? Outcome{"virtual_expand", c.message} : OK;
    EXPECT_EQ(outcome(ex.expand(cols)), want) << c.name;
  }
  // A reused entry reads from its own first column; an expander not made by the builder may
  // name a storage that has no bits.
  VirtualExpander reused;
  // The entry reads one column starting at physical index 3, so a trace of three columns is too
  // short and one of four is enough. Nothing before it in the entry list declares that column.
  reused.entries = {{ExpansionKind::PassThrough, CT::B8, 1, 3, 0, true}};
  reused.virtual_count = 1;
  EXPECT_EQ(outcome(reused.expand(trace(buf, {CT::B8, CT::B8, CT::B8}))),
            (Outcome{"virtual_expand", "missing physical column for PassThrough"}));
  EXPECT_EQ(reused.expand(trace(buf, {CT::B8, CT::B8, CT::B8, CT::B8}))->size(), 1u);
  VirtualExpander wide;
  // Filled in by hand, because the builder would refuse this storage. The type matches the trace
  // here, so expand needs its own check of the storage.
  wide.entries = {{ExpansionKind::ExpandBits, CT::B128, 1, 0, 0, false}};
  EXPECT_EQ(outcome(wide.expand(trace(buf, {CT::B128}))),
            (Outcome{"virtual_expand", "ExpandBits requires B8/B16/B32/B64"}));
}

TEST(VirtualExpansionTest, TablesWithoutExpander) {
  Buffers buf;
  std::vector<ColumnData> cols = trace(buf, {CT::B16, CT::Bit, CT::B128});
  // One source per column in trace order, with the tag following the column's type.
  std::vector<PolyVariant> s = physical_sources(cols);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].tag, 29u);
  EXPECT_EQ(s[1].tag, 27u);
  EXPECT_EQ(s[2].tag, 32u);
  EXPECT_EQ(s[0].data, buf.b16.data());
  // With no expander the call gives the same three sources as physical_sources.
  EXPECT_EQ(table_sources(std::nullopt, cols)->size(), 3u);
  VirtualExpanderBuilder b;
  b.expand_bits(1, CT::B16);
  std::optional<VirtualExpander> ex = b.build().value();
  // Only the B16 column is named by an entry, so its 16 bits are the whole result and the other
  // two columns are left out.
  EXPECT_EQ(table_sources(ex, cols)->size(), 16u);
}

// Evaluates a source at each row, so sources of different kinds can be compared as plain values.
std::vector<B128> rows_of(const PolyVariant& p) {
  std::vector<B128> out;
  for (uint64_t r = 0; r < p.len(); ++r) out.push_back(p.value_at(r));
  return out;
}

TEST(FixedSubstitutionTest, SubstitutedShapesOnEightRows) {
  // The trace is all zero, so a non-zero value below can only come from a substituted shape.
  std::array<uint8_t, 8> data{};
  const ColumnData col = ColumnData::borrowed(CT::Bit, data.data(), 8);
  std::vector<PolyVariant> sources;
  for (int i = 0; i < 4; ++i) sources.push_back(PolyVariant::Column(CT::Bit, data.data(), 8));
  std::vector<FixedColumn> fixed_columns = {
      fixed(0, {FixedShape::FirstRow{}}),
      fixed(1, {FixedShape::LastRow{}}),
      fixed(2, {FixedShape::Custom{{true, false, true}}}),
      fixed(3, dense(std::vector<B128>(8))),
  };
  // The 3 is the number of row variables, for 2^3 = 8 rows, and the 4 is the trace width that
  // column indices must stay below.
  ASSERT_TRUE(substitute_fixed_columns(sources, 3, 4, fixed_columns).ok());
  auto indicator = [](uint64_t row) {
    std::vector<B128> v(8);
    v[row] = B128::one();
    return v;
  };
  // The LastRow shape is the complement of an indicator: one on rows 0 to 6 and zero on row 7.
  std::vector<B128> last(8, B128::one());
  last[7] = B128::zero();
  EXPECT_EQ(rows_of(sources[0]), indicator(0));
  EXPECT_EQ(rows_of(sources[1]), last);
  // The bits 1, 0, 1 select row 4 + 1 = 5, and they read the same from either end, so this case
  // does not depend on the bit order.
  EXPECT_EQ(rows_of(sources[2]), indicator(5));
  EXPECT_EQ(sources[3].tag, 27u);  // read from the trace like any column
  EXPECT_EQ(sources[3].data, col.data());
}

TEST(FixedSubstitutionTest, FailuresKeepEarlierReplacements) {
  std::array<uint8_t, 8> data{};
  // Substitution changes the list it is given, so each case starts from a new pair of untouched
  // sources.
  auto fresh = [&] {
    return std::vector<PolyVariant>(2, PolyVariant::Column(CT::Bit, data.data(), 8));
  };
  // Each list begins with a valid column and fails on the second. Index 2 is the first outside a
  // width of 2, and a Custom shape with one bit does not fit three row variables.
  struct Case {
    const char* name;
    std::vector<FixedColumn> fixed_columns;
    const char* message;
  } cases[] = {
      {"width",
       {fixed(0, {FixedShape::FirstRow{}}), fixed(2, dense({}))},
       "fixed column col_idx out of trace_width"},
      {"custom width",
       {fixed(0, {FixedShape::LastRow{}}), fixed(1, {FixedShape::Custom{{true}}})},
       "fixed Custom bit width != num_vars"},
  };
  for (const Case& c : cases) {
    std::vector<PolyVariant> sources = fresh();
    EXPECT_EQ(outcome(substitute_fixed_columns(sources, 3, 2, c.fixed_columns)),
              (Outcome{"prover", c.message}))
        << c.name;
    // The first source has already lost its trace tag 27, which shows that an error does not roll
    // back earlier replacements. The second source still reads the trace.
    EXPECT_NE(sources[0].tag, 27u) << c.name;
    EXPECT_EQ(sources[1].tag, 27u) << c.name;
  }
}

}  // namespace
}  // namespace zintra
