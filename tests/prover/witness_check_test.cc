// Where prove_instance refuses a false witness: a table's constraints and fixed columns are
// judged after its proof and reported once every table is proven (a later table's statement
// error comes first), the buses after the tables. The refusal is the same on every pool, and a
// cancellation during its row scans ends the proof as any other cancellation does.
#include "prover/witness_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cancel.h"
#include "prover/proof_cases.h"
#include "support/cancel_positions.h"
#include "support/pool_sizes.h"

namespace zintra {
namespace {

using proof_cases::Case;
using proof_cases::outcome;

// small_case with its tables named: the main table "main" (w spoiled on `broken_row`), the
// chiplet "copy" on "perm" (its row 3 spoiled with `broken_bus`).
Case named(std::optional<uint64_t> broken_row, bool broken_bus) {
  Case c = proof_cases::small_case(broken_row, broken_bus);
  c.program.name = "main";
  c.program.chiplet_defs[0].name = "copy";
  return c;
}

TEST(WitnessCheck, TablesAreJudgedAfterEveryTableAndBeforeTheBuses) {
  EXPECT_EQ(outcome(named({}, false)), "ok");
  EXPECT_EQ(outcome(named({}, true)),
            "Protocol error (prover): table copy bus perm does not balance at row 3");
  // The main table's root and the bus both fail: the table is named.
  EXPECT_EQ(outcome(named(1, true)), "Protocol error (prover): table main root 0 fails at row 1");
  // The chiplet's root fails on its random cells, and the main table, proven after it, reads a
  // column it does not have: the statement error is returned.
  Case later = named({}, false);
  test::AstBuilder b;
  b.root(b.col(0));
  later.program.chiplet_defs[0].constraint_ast = b.ast;
  EXPECT_EQ(outcome(later), "Protocol error (prover): table copy root 0 fails at row 0");
  test::AstBuilder wide;
  wide.root(wide.col(7));
  later.program.constraint_ast = wide.ast;
  EXPECT_EQ(outcome(later),
            "Protocol error (air): constraint column index outside the table's columns");
}

TEST(WitnessCheck, TheRefusalIsTheSameOnEveryPoolAndACancelInItsScansWins) {
  const std::string cancelled = ProverError::cancelled().message();
  for (const auto& k :
       {std::pair{named(1, false), "table main root 0 fails at row 1"},
        std::pair{named({}, true), "table copy bus perm does not balance at row 3"}}) {
    const Case& c = k.first;
    SCOPED_TRACE(k.second);
    const std::string want = "Protocol error (prover): " + std::string(k.second);
    test_support::for_each_pool_size([&](size_t) { EXPECT_EQ(outcome(c), want); });
    // The last polls are the scans': a cancel at any poll is a cancellation, and one past the
    // last lets the refusal through.
    with_pool_threads(1, [&] {
      CancelCountdown never(UINT64_MAX);
      ASSERT_EQ(outcome(c, never.flag()), want);
      const uint64_t polls = never.polls();
      std::vector<uint64_t> at = test_support::cancel_positions(polls);
      at.push_back(polls + 1);
      for (const uint64_t k : at) {
        CancelCountdown countdown(k);
        EXPECT_EQ(outcome(c, countdown.flag()), k <= polls ? cancelled : want) << k;
      }
    });
  }
}

}  // namespace
}  // namespace zintra
