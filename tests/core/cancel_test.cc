/*
 * Checks cooperative cancellation from the single flag up to the helpers that poll it. A flag
 * views a caller's byte or draws on a countdown, which turns its k-th poll into a request and
 * tallies polls and the work reported between them. CancelPoints wraps a flag, remembers a stop
 * and reports it as the cancelled error. Countdowns make the stopping moment exact, so the tests
 * can demand precise totals.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zintra {
namespace {

TEST(CancelFlagTest, ReadsTheViewedByte) {
  EXPECT_FALSE(cancel_requested(CancelFlag{}));
  EXPECT_FALSE(cancel_requested(nullptr));
  EXPECT_FALSE(cancel_requested(CancelFlag(static_cast<const uint8_t*>(nullptr))));
  // Any nonzero byte is a request: 2 would slip past a comparison with 1, and 0x80 past a signed
  // test for above zero.
  for (const uint8_t value : {uint8_t{1}, uint8_t{2}, uint8_t{0x80}, uint8_t{0xff}}) {
    const uint8_t byte = value;
    EXPECT_TRUE(cancel_requested(CancelFlag(&byte))) << int{value};
  }
  uint8_t byte = 0;
  const CancelFlag flag(&byte);
  EXPECT_FALSE(cancel_requested(flag));
  request_cancel(&byte);
  EXPECT_EQ(byte, 1);
  EXPECT_TRUE(cancel_requested(flag));
  request_cancel(nullptr);  // no flag: nothing to set
}

TEST(CancelFlagTest, SeesARequestFromAnotherThread) {
  uint8_t byte = 0;
  const CancelFlag flag(&byte);
  // A request that never became visible would hang the loop below, not fail an expectation.
  std::thread host([&] { request_cancel(&byte); });
  while (!cancel_requested(flag)) std::this_thread::yield();
  host.join();
}

TEST(CancelCountdownTest, SetFromTheKthPollOfAllItsFlags) {
  for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{5}}) {
    CancelCountdown countdown(k);
    const CancelFlag a = countdown.flag();
    const CancelFlag b = countdown.flag();
    // Two polls past k show that the request stays set: k = 2 gives false, true, true, true.
    for (uint64_t poll = 1; poll <= k + 2; ++poll) {
      // Polls alternate between the two flags; they share one count.
      EXPECT_EQ(cancel_requested(poll % 2 != 0 ? a : b), poll >= k) << k << " " << poll;
    }
    EXPECT_EQ(countdown.polls(), k + 2);
  }
  CancelCountdown at_start(0);
  EXPECT_TRUE(cancel_requested(at_start.flag()));
  EXPECT_EQ(at_start.polls(), 1u);
}

TEST(CancelCountdownTest, CountsEveryPollAcrossThreads) {
  constexpr uint64_t THREADS = 4, POLLS = 1000;
  // The threads make 4 * 999 = 3996 polls, so none can reach 4000 in whatever order they run;
  // three more stay below it and the next one hits it.
  CancelCountdown countdown(THREADS * POLLS);
  const CancelFlag flag = countdown.flag();
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < THREADS; ++i)
    threads.emplace_back([&] {
      for (uint64_t p = 0; p < POLLS - 1; ++p) EXPECT_FALSE(cancel_requested(flag));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(countdown.polls(), THREADS * (POLLS - 1));
  // The remaining polls reach k exactly at the last one.
  for (uint64_t p = 1; p < THREADS; ++p) EXPECT_FALSE(cancel_requested(flag));
  EXPECT_TRUE(cancel_requested(flag));
  EXPECT_TRUE(cancel_requested(flag));
}

// Work counted under a countdown's flags, in order, between polls: the largest run and the
// poll that ended it (one past the last poll for the run still open).
TEST(CancelCountdownTest, MetersTheLargestRunOfWorkBetweenTwoPolls) {
  const struct {
    const char* name;
    std::vector<int64_t> steps;  // > 0: units of work, 0: a poll
    // Runs of 5, 3 + 4 = 7 and 2 give largest 7, ended by poll 2. An open 9 after one poll ends at
    // 1 + 1 = 2.
    uint64_t largest, end;
  } cases[] = {
      {"no work", {0, 0}, 0, 0},
      {"runs split by polls", {5, 0, 3, 4, 0, 2, 0}, 7, 2},
      {"the open run is the largest", {1, 0, 9}, 9, 2},
      {"work before the first poll", {6, 0, 1, 0}, 6, 1},
      {"equal runs: the first one", {4, 0, 4, 0}, 4, 1},
  };
  for (const auto& c : cases) {
    CancelCountdown countdown(UINT64_MAX);
    const CancelFlag flag = countdown.flag();
    uint64_t total = 0;
    for (const int64_t step : c.steps) {
      if (step == 0) {
        EXPECT_FALSE(cancel_requested(flag)) << c.name;
      } else {
        count_work(flag, static_cast<uint64_t>(step));
        total += static_cast<uint64_t>(step);
      }
    }
    EXPECT_EQ(countdown.work(), total) << c.name;
    EXPECT_EQ(countdown.largest_gap(), c.largest) << c.name;
    EXPECT_EQ(countdown.largest_gap_end(), c.end) << c.name;
  }
  count_work(CancelFlag{}, 5);  // no countdown: nothing to count
}

TEST(CancelPointsTest, PartsCountTheirWorkOnlyWhenTheyRun) {
  CancelCountdown countdown(3);
  CancelPoints points(countdown.flag());
  EXPECT_FALSE(points.stop(10));
  points.work(4);
  EXPECT_FALSE(points.stop(20));
  EXPECT_TRUE(points.stop(30));  // the third poll sees the request; its part is skipped
  EXPECT_TRUE(points.stop(40));  // and no later part polls again
  EXPECT_EQ(countdown.polls(), 3u);
  EXPECT_EQ(countdown.work(), 34u);
  // A part's work is counted after its poll, so the runs are 10 + 4 = 14 and then 20; the skipped
  // 30 and 40 add nothing.
  EXPECT_EQ(countdown.largest_gap(), 20u);
  EXPECT_EQ(points.status().error(), ProverError::cancelled());
}

TEST(CancelPointsTest, ResizePolledFillsStepByStepAndStopsShort) {
  const size_t n = 3 * CANCEL_FILL_STEP + 5;
  {
    CancelCountdown never(UINT64_MAX);
    CancelPoints points(never.flag());
    std::vector<uint64_t> v = {7};  // entries already there stay
    resize_polled(v, n, points);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v[0], 7u);
    EXPECT_TRUE(std::all_of(v.begin() + 1, v.end(), [](uint64_t x) { return x == 0; }));
    // One entry exists, so 3 * CANCEL_FILL_STEP + 4 remain: three full steps and a short one, each
    // polled first.
    EXPECT_EQ(never.polls(), 4u);
    EXPECT_EQ(never.work(), n - 1);
    EXPECT_EQ(never.largest_gap(), CANCEL_FILL_STEP);
    EXPECT_TRUE(points.status().ok());
  }
  CancelCountdown second(2);
  CancelPoints points(second.flag());
  std::vector<uint64_t> v;
  resize_polled(v, n, points);
  EXPECT_EQ(v.size(), CANCEL_FILL_STEP);
  // Room for all n is reserved before the filling ends, so a stop shortens the size but not the
  // capacity.
  EXPECT_GE(v.capacity(), n);
  EXPECT_EQ(points.status().error(), ProverError::cancelled());
}

}  // namespace
}  // namespace zintra
