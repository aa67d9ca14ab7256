// The prover tests' replay of one table proof is the test kit's.
#pragma once

#include "field/basis.h"
#include "testkit/table_replay.h"

namespace zintra::prover_test {

using test::eq_at;
using test::lagrange_at;
using test::replay_table;
using test::TableChallenges;
using test::TableRecords;
using test::TableView;

}  // namespace zintra::prover_test
