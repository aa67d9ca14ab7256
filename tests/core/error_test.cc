/*
 * Fixes what callers can observe of the prover's errors: displayed text, flat kind number,
 * recognition as a cancellation, and passage through Result. Each named constructor builds one
 * error, whose message and stream output must agree. A cancellation is a protocol error told apart
 * only by its marker, so near misses of that marker are tested closely. The last tests follow
 * errors through a chain of fallible calls and into the Abort thrown when a missing value is
 * demanded.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/abort.h"
#include "core/result.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

TEST(ProverErrorTest, DisplayedTextsAndFlatKinds) {
  // Byte i holds i, so the expected hex shows byte order, lowercase digits and the leading zero of
  // values below 16.
  std::array<uint8_t, 32> digest{};
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i);
  const std::string marker(CANCEL_MARKER);
  struct Case {
    ProverError e;
    // Several errors can share one number, as the virtual polynomial errors share 10. Cancellation
    // shares 11 with other protocol errors, so this number alone cannot identify it.
    int flat;
    std::string text;
  } cases[] = {
      {ProverError::security_too_low(90, 100), 6,
       "Security too low: estimated 90 bits, but 100 required"},
      {ProverError::support_not_above_queries(8, 9), 6,
       "ldt_support_size (8) must be > num_queries (9)"},
      {ProverError::no_masked_scalars(), 6, "outer statement masks no scalars"},
      {ProverError::zero_outer_queries(), 6, "outer_queries cannot be zero"},
      {ProverError::outer_domain_too_large(96, 32), 6,
       "outer code length 96 needs a domain above the 2^32 cap"},
      {ProverError::trace_invalid_parameters("num_vars too large"), 0,
       "Trace invalid parameters: num_vars too large"},
      {ProverError::column_length_mismatch(8, 7), 1,
       "Trace column length mismatch: expected 8, got 7"},
      {ProverError::column_index_out_of_bounds(3, 2), 2,
       "Trace column index out of bounds: col_idx=3, num_cols=2"},
      {ProverError::row_index_out_of_bounds(9, 8), 3,
       "Trace row index out of bounds: row_idx=9, num_rows=8"},
      {ProverError::trace_point_dimension_mismatch(4, 5), 4,
       "Trace evaluation point dimension mismatch: expected 4, got 5"},
      {ProverError::column_type_mismatch(1, "B32", "B64"), 5,
       "Trace column type mismatch at col_idx=1: expected B32, got B64"},
      {ProverError::merkle_leaf_index_out_of_bounds(5, 4), 8,
       "Merkle leaf index out of bounds: leaf_index=5, num_leaves=4"},
      {ProverError::field_too_large(32, 16), 9,
       "Field too large for transcript entropy: field_bytes=32, max_entropy_bytes=16"},
      {ProverError::domain_too_large(70), 10, "Virtual polynomial domain too large: num_vars=70"},
      {ProverError::domain_size_mismatch(4, 3), 10,
       "Virtual polynomial domain size mismatch: expected 4, got 3"},
      {ProverError::virtual_point_dimension_mismatch(4, 3), 10,
       "Virtual polynomial point dimension mismatch: expected 4, got 3"},
      {ProverError::cannot_fold_lazily("Rotated"), 10,
       "Virtual polynomial cannot be folded lazily for kind: Rotated"},
      {ProverError::protocol("wire", "invalid FlatBuffer"), 11,
       "Protocol error (wire): invalid FlatBuffer"},
      {ProverError::cancelled(), 11, "Protocol error (" + marker + "): " + marker},
      {ProverError::program_id_mismatch(digest), 12,
       "program_id mismatch: this build computes "
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {ProverError::invariant_violation("x"), 13, "Invariant violation: x"},
      // Numbers are decimal without separators, up to the full 64 bits.
      {ProverError::column_length_mismatch(UINT64_MAX, 0), 1,
       "Trace column length mismatch: expected 18446744073709551615, got 0"},
      {ProverError::outer_domain_too_large(1ull << 60, UINT32_MAX), 6,
       "outer code length 1152921504606846976 needs a domain above the 2^4294967295 cap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.flat_kind(), c.flat) << c.text;
    std::ostringstream os;
    os << c.e;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(ProverErrorTest, Cancellation) {
  // The 39 characters are the 7 of the prefix and 32 lowercase hex digits. The test stops here on
  // another length, since the 38-character case below must be exactly one short.
  ASSERT_EQ(CANCEL_MARKER.size(), 39u);
  EXPECT_EQ(CANCEL_MARKER.substr(0, 7), "cancel#");
  EXPECT_EQ(CANCEL_MARKER.find_first_not_of("0123456789abcdef", 7), std::string_view::npos);
  const std::string m(CANCEL_MARKER);
  std::string last_changed = m;
  // X is no lowercase hex digit, so this differs from the marker while keeping its length.
  last_changed.back() = 'X';
  struct Case {
    ProverError e;
    // True needs a protocol error whose two texts both equal the whole marker. One match, a
    // missing or added character, or the marker inside another kind of error is not enough.
    bool cancels;
  } cases[] = {
      {ProverError::cancelled(), true},
      {ProverError::protocol(m, m), true},
      {ProverError::protocol(m, "x"), false},
      {ProverError::protocol("x", m), false},
      {ProverError::protocol(m, m.substr(0, 38)), false},
      {ProverError::protocol(m + "0", m), false},
      {ProverError::protocol(last_changed, m), false},
      {ProverError::invariant_violation(m), false},
      {ProverError::trace_invalid_parameters(m), false},
      {ProverError::cannot_fold_lazily(m), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cancellation(c.e), c.cancels) << c.e.message();
}

TEST(AbortTest, UnreachableText) {
  EXPECT_ABORT(unreachable("kn04"), "internal error: entered unreachable code: kn04");
}

Result<int> half(int x) {
  if (x % 2) return ProverError::protocol("test", "odd");
  return x / 2;
}
Result<int> quarter(int x) {
  // On success h holds the half and the work goes on: 8 gives 4, then 2, while 6 gives 3 and gets
  // its error from the second call.
  ZINTRA_TRY_ASSIGN(int h, half(x));
  return half(h);
}

TEST(ResultTest, PropagatesErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "Protocol error (test): odd");
  // Asking an error for its value throws instead of returning a made-up number.
  EXPECT_THROW(quarter(6).value(), Abort);
}

}  // namespace
}  // namespace zintra
