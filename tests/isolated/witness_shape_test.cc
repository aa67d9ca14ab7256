// Witnesses whose shape differs from the bundle's column layouts, through zintra.h in a process
// of their own: each fault gets its code and a message naming the table and the column, before
// any proving work, and a column declared wider than its buffer is never read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_prove.h"

namespace zintra::test {
namespace {

// rich_bundle(8): main layout (B32, Bit) over 8 rows, one chiplet definition of layout (B32)
// whose witness has 4 rows.
IsolatedColumn column_of(uint8_t type, uint64_t rows, size_t width) {
  // The buffer is zero-filled and sized for the declared type, so a column made here is consistent
  // in itself and can disagree with the layout only by its type. For example, column_of(4, 8, 8)
  // holds 64 bytes for 8 rows, where the B32 column it replaces holds 32.
  return {.col_type = type, .num_rows = rows, .bytes = std::vector<uint8_t>(rows * width)};
}

// One fault and the refusal expected for it. The bundle is left as it is; only the witness side of
// the call is edited.
struct ShapeCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture; whatever a case needs has
  // to be written in its body.
  void (*spoil)(IsolatedCall&);
  int32_t code;
  // Compared whole, not as a substring: a change to the wording, the column index or the counts
  // fails the case.
  std::string message;
};

// Each entry starts from a fresh copy of the valid call, so the entries don't build on each other
// and can be reordered. Those that assign only col_type keep the old buffer: B128 over 8 rows
// would need 128 bytes where 32 are present. Those that use column_of replace the buffer as well.
const ShapeCase CASES[] = {
    {"main: a column fewer", [](IsolatedCall& c) { c.main.pop_back(); }, ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 1 != 2 in the table's column layout: column 1 is missing"},
    {"main: no columns", [](IsolatedCall& c) { c.main.clear(); }, ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 0 != 2 in the table's column layout: column 0 is missing"},
    {"main: a column more", [](IsolatedCall& c) { c.main.push_back(c.main[1]); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 3 != 2 in the table's column layout: column 2 is extra"},
    {"no chiplet witness", [](IsolatedCall& c) { c.chiplets.clear(); }, ZINTRA_ERR_PROVER,
     "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
    {"two chiplet witnesses", [](IsolatedCall& c) { c.chiplets.push_back(c.chiplets[0]); },
     ZINTRA_ERR_PROVER,
     "Protocol error (prover): chiplet_defs count must match chiplet_traces count"},
    {"chiplet: no columns", [](IsolatedCall& c) { c.chiplets[0].columns.clear(); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 0 != 1 in the table's column layout: column 0 is "
     "missing"},
    {"chiplet: a column more",
     [](IsolatedCall& c) { c.chiplets[0].columns.push_back(c.chiplets[0].columns[0]); },
     ZINTRA_ERR_BAD_ARGUMENT,
     "chiplet_witness[0]: column count 2 != 1 in the table's column layout: column 1 is extra"},
    {"main: B64 for B32, wider", [](IsolatedCall& c) { c.main[0] = column_of(4, 8, 8); },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 4 (B64) != 3 (B32) in the table's column layout"},
    {"main: B128 declared over the B32 column's 32 bytes, never read",
     [](IsolatedCall& c) { c.main[0].col_type = 5; }, ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 5 (B128) != 3 (B32) in the table's column layout"},
    {"main: B16 for B32, narrower", [](IsolatedCall& c) { c.main[0] = column_of(2, 8, 2); },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 2 (B16) != 3 (B32) in the table's column layout"},
    {"main: Bit for B32", [](IsolatedCall& c) { c.main[0] = column_of(0, 8, 1); },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 0: col_type 0 (Bit) != 3 (B32) in the table's column layout"},
    {"main: B8 for Bit", [](IsolatedCall& c) { c.main[1].col_type = 1; }, ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 1: col_type 1 (B8) != 0 (Bit) in the table's column layout"},
    {"chiplet: B64 for B32, wider",
     [](IsolatedCall& c) { c.chiplets[0].columns[0] = column_of(4, 4, 8); }, ZINTRA_ERR_COLUMN_TYPE,
     "chiplet_witness[0]: column 0: col_type 4 (B64) != 3 (B32) in the table's column layout"},
    {"chiplet: B16 for B32, narrower (proved as another statement before)",
     [](IsolatedCall& c) { c.chiplets[0].columns[0] = column_of(2, 4, 2); }, ZINTRA_ERR_COLUMN_TYPE,
     "chiplet_witness[0]: column 0: col_type 2 (B16) != 3 (B32) in the table's column layout"},
    {"the count before the types",
     [](IsolatedCall& c) {
       // Two faults in the same table: column 1 goes missing here, and the remaining column 0 gets
       // the wrong type below. The expected message is the one about the count.
       c.main.pop_back();
       c.main[0].col_type = 4;
     },
     ZINTRA_ERR_BAD_ARGUMENT,
     "main_witness: column count 1 != 2 in the table's column layout: column 1 is missing"},
    {"the main table before the chiplets",
     [](IsolatedCall& c) {
       c.main[1].col_type = 1;
       c.chiplets[0].columns.clear();
     },
     ZINTRA_ERR_COLUMN_TYPE,
     "main_witness: column 1: col_type 1 (B8) != 0 (Bit) in the table's column layout"},
    {"before any proving work: a cancel already requested does not hide it",
     [](IsolatedCall& c) {
       // Only the tag changes; the column keeps its 4 rows and its bytes.
       c.chiplets[0].columns[0].col_type = 2;
       // Zero requests the cancel before the call starts. The case still expects the column type
       // code, which holds only if the shape is checked before the cancel is acted on.
       c.cancel_after_ms = 0;
     },
     ZINTRA_ERR_COLUMN_TYPE,
     "chiplet_witness[0]: column 0: col_type 2 (B16) != 3 (B32) in the table's column layout"},
};

// Runs all the cases as one batch in a single child, then matches results to cases by index.
TEST(IsolatedWitnessShape, EachFaultHasItsCodeAndNamesTableAndColumn) {
  const IsolatedCall valid = isolated_call(rich_bundle(8));
  std::vector<IsolatedCall> calls;
  for (const ShapeCase& k : CASES) {
    // Copy first, then spoil the copy in place: `valid` stays intact for the next case and for the
    // closing call.
    calls.push_back(valid);
    k.spoil(calls.back());
  }
  // A valid call after all the refusals shows that none of them left the process unable to prove.
  calls.push_back(valid);
  const IsolatedOutcome out = prove_isolated(calls);
  ASSERT_TRUE(out.clean()) << out.describe();
  // Guards the indexing below and the final back(): with a result missing, these would read past
  // the end or take a refused case for the closing call.
  ASSERT_EQ(out.calls.size(), calls.size()) << out.describe();
  // Bounded by CASES, not by calls, because the closing valid call has no entry in the table.
  for (size_t i = 0; i < std::size(CASES); ++i) {
    EXPECT_EQ(out.calls[i].code, CASES[i].code) << CASES[i].name;
    EXPECT_EQ(out.calls[i].message, CASES[i].message) << CASES[i].name;
    EXPECT_TRUE(out.calls[i].contract.empty()) << CASES[i].name << ": " << out.calls[i].contract;
  }
  EXPECT_EQ(out.calls.back().code, ZINTRA_OK) << out.describe();
}

}  // namespace
}  // namespace zintra::test
