// The exact count of a permutation bus with a clock waiver (prover/bus_count.h), through
// prove_instance: witnesses whose claims cancel modulo 2 are refused when a tuple's
// occurrences do not pair up across the endpoints' parts, with the first row of such a tuple,
// and prove when they do, repeated tuples included.
#include "prover/bus_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"
#include "prover/proof_cases.h"
#include "support/cancel_positions.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

using proof_cases::Case;
using proof_cases::outcome;

constexpr const char* WAIVER = "see tests/prover/bus_count_test.cc: the cases pick their cells";

// An endpoint on "w": value column `value`, with the selector and recv_selector columns given.
struct Reader {
  size_t value;
  std::optional<size_t> selector = std::nullopt;
  std::optional<size_t> recv = std::nullopt;
};

// The main table "main": the B32 columns `values` (columns 0 ..), then the Bit columns `bits`,
// and one waivered endpoint on "w" per reader.
Case waivered(const std::vector<std::vector<uint32_t>>& values,
              const std::vector<std::vector<uint8_t>>& bits, const std::vector<Reader>& readers) {
  Case c(static_cast<uint64_t>(std::countr_zero(values.at(0).size())));
  c.program.name = "main";
  for (const auto& v : values) c.main_column(ColumnType::B32, v);
  for (const auto& b : bits) c.main_column(ColumnType::Bit, b);
  for (const Reader& r : readers) {
    PermutationCheck e = prover_test::endpoint("w", {{SourceKind::Column{r.value}}});
    e.spec.selector = r.selector;
    e.spec.recv_selector = r.recv;
    e.spec.clock_waiver = WAIVER;
    c.program.permutation_checks.push_back(std::move(e));
  }
  return c;
}

std::string refused_at(uint64_t row) {
  return "Protocol error (prover): table main bus w does not balance at row " + std::to_string(row);
}

// `rows` rows over eight values (so tuples repeat), read by a, by b = a shuffled and by a third
// endpoint whose selector is off (3 rows of occurrences, not a power of two). `spoil` gives a the
// value X on rows 10 and 20 and b the value Y where it held their old values.
Case shuffled(uint64_t rows, bool spoil) {
  test_support::Rng rng(3);
  std::vector<uint32_t> a(rows);
  for (uint32_t& v : a) v = static_cast<uint32_t>(rng.below(8));
  std::vector<size_t> perm(rows);
  for (size_t i = 0; i < rows; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<uint32_t> b(rows);
  for (size_t i = 0; i < rows; ++i) b[perm[i]] = a[i];
  if (spoil)
    for (const size_t row : {10, 20}) {
      a[row] = 100;
      b[perm[row]] = 200;
    }
  return waivered({a, b, a}, {std::vector<uint8_t>(rows, 0)}, {{0}, {1}, {2, 3}});
}

TEST(BusCount, TuplesArePairedAcrossPartsCountedExactly) {
  const struct {
    const char* what;
    Case c;
    std::string expected;
  } cases[] = {
      {"a permutation", waivered({{1, 2, 3, 4}, {4, 3, 1, 2}}, {}, {{0}, {1}}), "ok"},
      {"repeated tuples, as many on each side",
       waivered({{7, 7, 2, 3}, {2, 7, 3, 7}}, {}, {{0}, {1}}), "ok"},
      // 5 twice on one side, 6 twice on the other: balanced modulo 2.
      {"a tuple twice against another twice",
       waivered({{1, 2, 5, 5}, {6, 2, 1, 6}}, {}, {{0}, {1}}), refused_at(2)},
      {"each tuple on two of three endpoints",
       waivered({{1, 2, 3, 4}, {3, 4, 5, 6}, {1, 2, 5, 6}}, {}, {{0}, {1}, {2}}), "ok"},
      // 1 three times on the first endpoint, once on the second: an even count, unpaired.
      {"a part holding more than half of a tuple",
       waivered({{1, 1, 1, 4}, {1, 4, 5, 6}, {5, 6, 8, 8}}, {}, {{0}, {1}, {2}}), refused_at(0)},
      {"repeats on rows the selectors leave out",
       waivered({{1, 2, 9, 9}, {2, 1, 8, 8}}, {{1, 1, 0, 0}}, {{0, 2}, {1, 2}}), "ok"},
      // One endpoint sends on its selector's rows and receives on its recv_selector's.
      {"a paired endpoint receiving what it sent",
       waivered({{1, 2, 1, 2}}, {{1, 1, 0, 0}, {0, 0, 1, 1}}, {{0, 1, 2}}), "ok"},
      {"a paired endpoint sending one tuple twice and receiving another twice",
       waivered({{1, 1, 2, 2}}, {{1, 1, 0, 0}, {0, 0, 1, 1}}, {{0, 1, 2}}), refused_at(0)},
      {"64 rows shuffled", shuffled(64, false), "ok"},
      {"64 rows shuffled, two tuples doubled", shuffled(64, true), refused_at(10)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(outcome(k.c), k.expected);
  }
}

// The count sorts on the pool (2^13 rows: several chunks a stage) and polls the flag while it
// runs: the same refusal on every pool, and a cancellation at any poll.
TEST(BusCount, TheRefusalIsTheSameOnEveryPoolAndACancelInTheCountWins) {
  const Case tall = shuffled(uint64_t{1} << 13, true);
  test_support::for_each_pool_size([&](size_t) { EXPECT_EQ(outcome(tall), refused_at(10)); });
  const Case c = shuffled(64, true);
  with_pool_threads(1, [&] {
    CancelCountdown never(UINT64_MAX);
    ASSERT_EQ(outcome(c, never.flag()), refused_at(10));
    const uint64_t polls = never.polls();
    std::vector<uint64_t> at = test_support::cancel_positions(polls);
    at.push_back(polls + 1);
    for (const uint64_t k : at) {
      CancelCountdown countdown(k);
      EXPECT_EQ(outcome(c, countdown.flag()),
                k <= polls ? ProverError::cancelled().message() : refused_at(10))
          << k;
    }
  });
}

}  // namespace
}  // namespace zintra
