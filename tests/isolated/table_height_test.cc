// Table heights around ZINTRA_MAX_TABLE_ROWS through zintra.h, in a process of their own: a
// bundle or a chiplet witness at or below the limit passes decoding and import (and meets the
// next check), a taller one is refused with its code before anything the height sizes is
// allocated or read, a chiplet witness claiming 2^36 rows over a 64-row buffer included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_prove.h"

namespace zintra::test {
namespace {

constexpr uint64_t LIMIT = ZINTRA_MAX_TABLE_ROWS;

struct HeightCase {
  const char* name;
  void (*edit)(BundleDesc&);  // on rich_bundle(8)
  void (*spoil)(IsolatedCall&);
  int32_t code;
  std::string message;
};

void none(BundleDesc&) {}
void keep(IsolatedCall&) {}

const HeightCase CASES[] = {
    // The bundle's height, met by the 8-row main witness: within the limit, the import finds the
    // rows differ; past it, decoding refuses.
    {"bundle just below the limit", [](BundleDesc& d) { d.num_rows = LIMIT / 2; }, keep,
     ZINTRA_ERR_ROW_COUNT, "column 0: num_rows 8 != table num_rows 8388608"},
    {"bundle at the limit", [](BundleDesc& d) { d.num_rows = LIMIT; }, keep, ZINTRA_ERR_ROW_COUNT,
     "column 0: num_rows 8 != table num_rows 16777216"},
    {"bundle one row above the limit", [](BundleDesc& d) { d.num_rows = LIMIT + 1; }, keep,
     ZINTRA_ERR_BUNDLE, "Protocol error (wire): num_rows must be a non-zero power of two"},
    {"bundle above the limit", [](BundleDesc& d) { d.num_rows = 2 * LIMIT; }, keep,
     ZINTRA_ERR_BUNDLE, "Protocol error (wire): num_rows exceeds 2^24"},
    {"bundle of 2^63 rows", [](BundleDesc& d) { d.num_rows = uint64_t{1} << 63; }, keep,
     ZINTRA_ERR_BUNDLE, "Protocol error (wire): num_rows exceeds 2^24"},
    {"a bundle trace above the limit",
     [](BundleDesc& d) {
       d.chiplet_traces->push_back(
           {.columns = std::vector<TraceColumnDesc>{}, .num_rows = 2 * LIMIT});
     },
     keep, ZINTRA_ERR_BUNDLE, "Protocol error (wire): trace num_rows exceeds 2^24"},
    // The chiplet witness's own height, met by its 4-row column.
    {"chiplet witness just below the limit", none,
     [](IsolatedCall& c) { c.chiplets[0].num_rows = LIMIT / 2; }, ZINTRA_ERR_ROW_COUNT,
     "column 0: num_rows 4 != table num_rows 8388608"},
    {"chiplet witness at the limit", none, [](IsolatedCall& c) { c.chiplets[0].num_rows = LIMIT; },
     ZINTRA_ERR_ROW_COUNT, "column 0: num_rows 4 != table num_rows 16777216"},
    {"chiplet witness above the limit", none,
     [](IsolatedCall& c) { c.chiplets[0].num_rows = 2 * LIMIT; }, ZINTRA_ERR_BAD_ARGUMENT,
     "num_rows 33554432 exceeds the maximum table height 16777216"},
    {"chiplet witness of 2^36 rows over a 64-row Bit buffer", none,
     [](IsolatedCall& c) {
       const uint64_t rows = uint64_t{1} << 36;
       c.chiplets[0] = {
           .columns = {{.col_type = 0, .num_rows = rows, .bytes = std::vector<uint8_t>(64)}},
           .num_rows = rows};
     },
     ZINTRA_ERR_BAD_ARGUMENT, "num_rows 68719476736 exceeds the maximum table height 16777216"},
};

TEST(IsolatedTableHeight, TheLimitIsMetAtDecodingAndAtImport) {
  std::vector<IsolatedCall> calls;
  for (const HeightCase& k : CASES) {
    BundleDesc d = rich_bundle(8);
    k.edit(d);
    IsolatedCall call = isolated_call(rich_bundle(8));
    call.bundle = build_bundle(d);
    k.spoil(call);
    calls.push_back(std::move(call));
  }
  calls.push_back(isolated_call(rich_bundle(8)));
  const IsolatedOutcome out = prove_isolated(calls);
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), calls.size()) << out.describe();
  for (size_t i = 0; i < std::size(CASES); ++i) {
    EXPECT_EQ(out.calls[i].code, CASES[i].code) << CASES[i].name;
    EXPECT_EQ(out.calls[i].message, CASES[i].message) << CASES[i].name;
  }
  EXPECT_EQ(out.calls.back().code, ZINTRA_OK) << out.describe();
  // Nothing the heights size was allocated: the whole run stays small.
  EXPECT_LT(out.peak_rss_kb, 512u * 1024) << out.describe();
}

}  // namespace
}  // namespace zintra::test
