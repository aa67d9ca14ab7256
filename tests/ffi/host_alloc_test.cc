// Allocation failure at the C boundary: the call still returns, with a NULL handle and the
// code of what happened.
#include "ffi/host_alloc.h"

#include <gtest/gtest.h>

#include <string>

#include "ffi/error_record.h"
#include "testkit/bundle_builder.h"
#include "zintra.h"

namespace zintra {
namespace {

class HostAlloc : public ::testing::Test {
 protected:
  void TearDown() override { fail_next_host_allocations_for_testing(0); }
};

TEST_F(HostAlloc, CancelTokenIsNullWhenItCannotBeAllocated) {
  fail_next_host_allocations_for_testing(1);
  EXPECT_EQ(zintra_cancel_new(), nullptr);
  // One failure was asked for: the next token is made.
  ZintraCancelToken* token = zintra_cancel_new();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->requested, 0);
  zintra_cancel_free(token);
  zintra_cancel_free(nullptr);
}

TEST_F(HostAlloc, ErrorRecordIsNullWhenEitherAllocationFails) {
  // The message is allocated first, then the record.
  for (int failures : {1, 2}) {
    fail_next_host_allocations_for_testing(failures);
    EXPECT_EQ(make_error_record(9, "some message"), nullptr) << failures;
  }
  // The message alone fails, the record would succeed: nothing is left allocated (LeakSanitizer
  // checks it) and the seam is used up.
  fail_next_host_allocations_for_testing(1);
  EXPECT_EQ(make_error_record(1, "x"), nullptr);
  ZintraError* e = make_error_record(1, "x");
  ASSERT_NE(e, nullptr);
  zintra_free_error(e);
}

TEST_F(HostAlloc, ProveReturnsTheCodeWithoutARecordWhenTheRecordCannotBeAllocated) {
  const test::Bytes bundle = test::build_bundle(test::rich_bundle(8));
  const uint8_t seed[32] = {};
  const struct {
    const uint8_t* seed;
    size_t bundle_len;
    int32_t code;
  } cases[] = {
      {nullptr, bundle.size(), ZINTRA_ERR_BAD_ARGUMENT},  // refused at admission
      {seed, 3, ZINTRA_ERR_BUNDLE},                       // refused by the driver
  };
  for (const auto& c : cases) {
    for (int failures : {1, 2}) {  // the message, then the record
      fail_next_host_allocations_for_testing(failures);
      ZintraError* error = reinterpret_cast<ZintraError*>(0x1);
      uint8_t* proof = nullptr;
      size_t len = 0;
      EXPECT_EQ(zintra_prove_b128_default(bundle.data(), c.bundle_len, nullptr, 0, nullptr, 0,
                                          nullptr, 0, c.seed, nullptr, &proof, &len, &error),
                c.code);
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(proof, nullptr);
    }
    // With memory available again the same call hands out its record.
    fail_next_host_allocations_for_testing(0);
    ZintraError* error = nullptr;
    EXPECT_EQ(zintra_prove_b128_default(bundle.data(), c.bundle_len, nullptr, 0, nullptr, 0,
                                        nullptr, 0, c.seed, nullptr, nullptr, nullptr, &error),
              c.code);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    zintra_free_error(error);
  }
}

}  // namespace
}  // namespace zintra
