// Witness and table refusals through zintra.h, in a process of their own, each table of cases
// followed by a valid call: every case gets its code and message and the child stays clean.
//
// Heights around ZINTRA_MAX_TABLE_ROWS: a bundle or a chiplet witness at or below the limit
// passes decoding and import (and meets the next check), a taller one is refused before
// anything the height sizes is allocated or read, a chiplet witness claiming 2^36 rows over a
// 64-row buffer included. Shapes other than the bundle's column layouts: each fault names the
// table and the column and comes before any proving work; a column declared wider than its
// buffer is never read. Record counts larger than the caller's arrays are refused from the
// counts alone, before any record is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_refusals.h"

namespace zintra::test {
namespace {

constexpr uint64_t LIMIT = ZINTRA_MAX_TABLE_ROWS;

IsolatedColumn column_of(uint8_t type, uint64_t rows, size_t width) {
  return {.col_type = type, .num_rows = rows, .bytes = std::vector<uint8_t>(rows * width)};
}

const RefusalCase HEIGHTS[] = {
    // The bundle's height, met by the 8-row main witness: within the limit, the import finds the
    // rows differ; past it, decoding refuses.
    {"bundle just below the limit", [](BundleDesc& d) { d.num_rows = LIMIT / 2; }, keep,
     ZINTRA_ERR_ROW_COUNT, "main_witness: column 0: num_rows 8 != table num_rows 8388608"},
    {"bundle at the limit", [](BundleDesc& d) { d.num_rows = LIMIT; }, keep, ZINTRA_ERR_ROW_COUNT,
     "main_witness: column 0: num_rows 8 != table num_rows 16777216"},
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
     "chiplet_witness[0]: column 0: num_rows 4 != table num_rows 8388608"},
    {"chiplet witness at the limit", none, [](IsolatedCall& c) { c.chiplets[0].num_rows = LIMIT; },
     ZINTRA_ERR_ROW_COUNT, "chiplet_witness[0]: column 0: num_rows 4 != table num_rows 16777216"},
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

// Counts that overstate the caller's record array: refused from the counts alone, before any
// record is read (a read past the array ends the child under AddressSanitizer, or at its guard
// page elsewhere).
const RefusalCase OVERSTATED_COUNTS[] = {
    {"chiplet num_columns SIZE_MAX over 99 records", none,
     [](IsolatedCall& c) {
       c.chiplets[0].columns.resize(99, c.chiplets[0].columns[0]);
       c.chiplets[0].num_columns = SIZE_MAX;
     },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 18446744073709551615 != 1 in the table's column layout: "
     "column 1 is extra"},
    {"chiplet num_columns 2 over its one record", none,
     [](IsolatedCall& c) { c.chiplets[0].num_columns = 2; }, ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 2 != 1 in the table's column layout: column 1 is extra"},
    {"main_witness_len 3 over two records", none, [](IsolatedCall& c) { c.main_len = 3; },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 3 != 2 in the table's column layout: column 2 is extra"},
    {"main_witness_len 65536 over two records", none, [](IsolatedCall& c) { c.main_len = 65536; },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 65536 != 2 in the table's column layout: column 2 is extra"},
    {"a second chiplet witness claiming 2^60 columns of a NULL list", none,
     [](IsolatedCall& c) {
       c.chiplets.push_back({.num_rows = 4, .null_columns = true, .num_columns = 1ull << 60});
     },
     ZINTRA_ERR_PROVER,
     "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
    {"the main count before the chiplets'", none,
     [](IsolatedCall& c) {
       c.main_len = 3;
       c.chiplets[0].num_columns = SIZE_MAX;
     },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 3 != 2 in the table's column layout: column 2 is extra"},
};

const RefusalCase SHAPES[] = {
    {"main: a column fewer", none, [](IsolatedCall& c) { c.main.pop_back(); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 1 != 2 in the table's column layout: column 1 is missing"},
    {"main: no columns", none, [](IsolatedCall& c) { c.main.clear(); }, ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 0 != 2 in the table's column layout: column 0 is missing"},
    {"main: a column more", none, [](IsolatedCall& c) { c.main.push_back(c.main[1]); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 3 != 2 in the table's column layout: column 2 is extra"},
    {"no chiplet witness", none, [](IsolatedCall& c) { c.chiplets.clear(); }, ZINTRA_ERR_PROVER,
     "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
    {"two chiplet witnesses", none, [](IsolatedCall& c) { c.chiplets.push_back(c.chiplets[0]); },
     ZINTRA_ERR_PROVER,
     "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
    {"chiplet: no columns", none, [](IsolatedCall& c) { c.chiplets[0].columns.clear(); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 0 != 1 in the table's column layout: column 0 is "
     "missing"},
    {"chiplet: a column more", none,
     [](IsolatedCall& c) { c.chiplets[0].columns.push_back(c.chiplets[0].columns[0]); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 2 != 1 in the table's column layout: column 1 is extra"},
    {"main: B64 for B32, wider", none, [](IsolatedCall& c) { c.main[0] = column_of(4, 8, 8); },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 4 (B64) != 3 (B32) in the table's column layout"},
    {"main: B128 declared over the B32 column's 32 bytes, never read", none,
     [](IsolatedCall& c) { c.main[0].col_type = 5; }, ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 5 (B128) != 3 (B32) in the table's column layout"},
    {"main: B16 for B32, narrower", none, [](IsolatedCall& c) { c.main[0] = column_of(2, 8, 2); },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 2 (B16) != 3 (B32) in the table's column layout"},
    {"main: Bit for B32", none, [](IsolatedCall& c) { c.main[0] = column_of(0, 8, 1); },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 0 (Bit) != 3 (B32) in the table's column layout"},
    {"main: B8 for Bit", none, [](IsolatedCall& c) { c.main[1].col_type = 1; },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 1: col_type 1 (B8) != 0 (Bit) in the table's column layout"},
    {"chiplet: B64 for B32, wider", none,
     [](IsolatedCall& c) { c.chiplets[0].columns[0] = column_of(4, 4, 8); }, ZINTRA_ERR_COLUMN_TYPE,
     "chiplet_witness[0]: column 0: col_type 4 (B64) != 3 (B32) in the table's column layout"},
    {"chiplet: B16 for B32, narrower (proved as another statement before)", none,
     [](IsolatedCall& c) { c.chiplets[0].columns[0] = column_of(2, 4, 2); }, ZINTRA_ERR_COLUMN_TYPE,
     "chiplet_witness[0]: column 0: col_type 2 (B16) != 3 (B32) in the table's column layout"},
    {"the count before the types", none,
     [](IsolatedCall& c) {
       c.main.pop_back();
       c.main[0].col_type = 4;
     },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 1 != 2 in the table's column layout: column 1 is missing"},
    {"the main table's types before the chiplets'", none,
     [](IsolatedCall& c) {
       c.main[1].col_type = 1;
       c.chiplets[0].columns[0].col_type = 2;
     },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 1: col_type 1 (B8) != 0 (Bit) in the table's column layout"},
    {"every table's count before any column's type", none,
     [](IsolatedCall& c) {
       c.main[1].col_type = 1;
       c.chiplets[0].columns.clear();
     },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 0 != 1 in the table's column layout: column 0 is "
     "missing"},
    {"every table's count before any column's row count", none,
     [](IsolatedCall& c) {
       c.main[0].num_rows = 4;
       c.chiplets[0].columns.push_back(c.chiplets[0].columns[0]);
     },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 2 != 1 in the table's column layout: column 1 is extra"},
    {"before any proving work: a cancel already requested does not hide it", none,
     [](IsolatedCall& c) {
       c.chiplets[0].columns[0].col_type = 2;
       c.cancel_after_ms = 0;
     },
     ZINTRA_ERR_COLUMN_TYPE,
     "chiplet_witness[0]: column 0: col_type 2 (B16) != 3 (B32) in the table's column layout"},
};

TEST(IsolatedRefusals, TheHeightLimitIsMetAtDecodingAndAtImport) {
  const IsolatedOutcome out = expect_refusals(HEIGHTS);
  // Nothing the heights size was allocated: the whole run stays small.
  EXPECT_LT(out.peak_rss_kb, 512u * 1024) << out.describe();
}

TEST(IsolatedRefusals, EachWitnessShapeFaultHasItsCodeAndNamesTableAndColumn) {
  expect_refusals(SHAPES);
}

TEST(IsolatedRefusals, RecordCountsAreCheckedBeforeAnyRecordIsRead) {
  expect_refusals(OVERSTATED_COUNTS);
}

}  // namespace
}  // namespace zintra::test
