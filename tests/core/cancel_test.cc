#include "core/cancel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zintra {
namespace {

TEST(CancelFlagTest, ReadsTheViewedByte) {
  EXPECT_FALSE(cancel_requested(CancelFlag{}));
  EXPECT_FALSE(cancel_requested(nullptr));
  EXPECT_FALSE(cancel_requested(CancelFlag(static_cast<const uint8_t*>(nullptr))));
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
  std::thread host([&] { request_cancel(&byte); });
  while (!cancel_requested(flag)) std::this_thread::yield();
  host.join();
}

TEST(CancelCountdownTest, SetFromTheKthPollOfAllItsFlags) {
  for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{5}}) {
    CancelCountdown countdown(k);
    const CancelFlag a = countdown.flag();
    const CancelFlag b = countdown.flag();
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

}  // namespace
}  // namespace zintra
