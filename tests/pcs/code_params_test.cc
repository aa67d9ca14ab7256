/*
 * Checks how code parameters turn into code shapes and security estimates, for the main code and
 * for the outer code. The rounded-down logarithm and the power-of-two helper come first, because
 * the later figures rest on them. A shape is chosen from the query count and support size, then
 * the query and field terms are estimated, and the smaller one is compared with the required
 * minimum. The tables pin both sides of each boundary, and the error texts show which check
 * answers first.
 */
#include "pcs/code_params.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/abort.h"
#include "statement/config.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::Rng;

// Arguments are queries, support size, minimum bits and outer queries; the other fields keep their
// defaults. Outer cases pass zeros for the first two.
CodeParams config(uint64_t q, uint64_t s, uint64_t min_bits = 0, uint64_t outer_q = 0) {
  CodeParams c;
  c.num_queries = q;
  c.ldt_support_size = s;
  c.min_security_bits = min_bits;
  c.outer_queries = outer_q;
  return c;
}

TEST(Log2Q32Test, NeverAboveTrueLogAndWithinTwoUlps) {
  Rng rng(7);
  auto check_ratio = [](uint64_t num, uint64_t den) {
    // The result is a fixed-point value with 32 fractional bits, so the exact logarithm is scaled
    // by 2^32 before comparing.
    const long double exact = std::log2(static_cast<long double>(num) / den) * 4294967296.0L;
    const long double got = static_cast<long double>(log2_q32(num, den));
    // The value must not exceed the true logarithm, or a security estimate built on it could be
    // too high. The small tolerance covers rounding in the long double reference.
    EXPECT_LE(got, exact + 1e-6L) << num << "/" << den;
    EXPECT_LT(exact - got, 2.0L) << num << "/" << den;
  };
  for (int i = 0; i < 20000; ++i) {
    // The shift of at least 1 keeps den below 2^63, so num, at most 2 * den, doesn't overflow.
    // Setting the low bit keeps den from being zero, and the varying shift spreads the sizes.
    const uint64_t den = (rng() >> (1 + rng() % 62)) | 1;
    const uint64_t num = den + 1 + rng() % den;  // ratio in (1, 2]
    check_ratio(num, den);
  }
  // Ratios the code shapes produce: 2N / (N + m) for powers of two.
  for (int b = 2; b < 40; ++b)
    for (uint64_t m : {uint64_t{1}, uint64_t{3}, uint64_t{1} << (b - 1)})
      check_ratio(uint64_t{2} << b, (uint64_t{1} << b) + m);
  EXPECT_EQ(log2_q32(5, 5), 0u);
  // A ratio of exactly 2 would be 2^32 in this format; the result is one unit less. Ratios below 1
  // or above 2, as in the next two checks, abort.
  EXPECT_EQ(log2_q32(uint64_t{1} << 63, uint64_t{1} << 62), 0xffffffffu);
  EXPECT_THROW(log2_q32(9, 4), Abort);
  EXPECT_THROW(log2_q32(3, 4), Abort);
}

TEST(Log2NextPow2Test, Table) {
  // Zero maps to exponent 0 like one does. Between powers the exponent rounds up: 1025 gives 11.
  // Above 2^63 the next power no longer fits 64 bits, so the call aborts.
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 0},     {1, 0},     {2, 1},
                                                 {3, 2},     {4, 2},     {5, 3},
                                                 {1024, 10}, {1025, 11}, {uint64_t{1} << 63, 63}};
  for (auto [a, e] : cases) EXPECT_EQ(log2_next_pow2(a), e) << a;
  EXPECT_THROW(log2_next_pow2((uint64_t{1} << 63) + 1), Abort);
}

// The requested support is kept if it gives at least 100 query bits; otherwise the support grows
// to n and the codeword doubles here. With n = 1024, 260 queries give 260 * log2(4096 / 3136) =
// 100.2 and keep support 64. With 259 the value is 99.8, so the shape becomes (1024, 4096), which
// gives 259 * log2(8192 / 6144) = 107.5, rounded down to 107.
TEST(CodeShapeTest, GridChoice) {
  struct Case {
    uint64_t q, s, n;
    CodeShape shape;
    uint64_t ldt_bits;  // for the grid (n, 1, 0)
  } cases[] = {
      {300, 64, 1024, {64, 2048}, 115},   // 300 * log2(4096 / 3136) = 115.6
      {200, 64, 1024, {1024, 4096}, 83},  // 77 bits on the rate-1/2 grid: too few
      {0, 64, 1024, {1024, 4096}, 0},
      {300, 1024, 1024, {1024, 4096}, 116},  // s >= n: always the fallback; field bits cap
      {300, 2000, 1024, {1024, 4096}, 116},
      {260, 64, 1024, {64, 2048}, 100},  // exactly at the threshold
      {259, 64, 1024, {1024, 4096}, 107},
  };
  for (const auto& c : cases) {
    const CodeParams cfg = config(c.q, c.s);
    EXPECT_EQ(choose_code_shape(cfg, c.n), c.shape) << c.q << " " << c.s;
    EXPECT_EQ(codeword_length(cfg, c.n), (CodewordLength{c.shape.codeword_len, c.n}));
    // The estimate is the smaller of the query and field terms. With 300 queries on the 4096
    // codeword the query term is 124, but the field term 128 - 12 = 116 decides.
    EXPECT_EQ(ldt_security_bits(cfg, 128, {c.n, 1, 0}), c.ldt_bits) << c.q << " " << c.s;
  }
  EXPECT_EQ(query_security_bits(200, 1088, 2048), 77u);
  // A message as long as the codeword, or longer, leaves no distance, so queries add no security
  // and the result is 0.
  EXPECT_EQ(query_security_bits(5, 8, 8), 0u);
  EXPECT_EQ(query_security_bits(5, 9, 8), 0u);
}

// The field term is the field bits less log2 of the codeword length less ceil(log2 l), with no
// last deduction for l = 0. For the grid (1024, 8, 10), t = 3 and l = 3 + 10 - 1 = 12, which gives
// 128 - 11 - 4 = 113. The result stops at 0 when the deductions exceed the field.
TEST(CodeShapeTest, FieldSoundness) {
  const CodeParams cfg = config(300, 64);  // codeword 2048: 11 bits
  struct Case {
    PoolGridShape grid;
    uint64_t field_bits, bits;
  } cases[] = {
      {{1024, 1, 0}, 128, 117},   // l = t = 0
      {{1024, 1, 1}, 128, 117},   // l = 0
      {{1024, 8, 0}, 128, 115},   // l = t = 3: 2 bits
      {{1024, 8, 10}, 128, 113},  // l = 12: 4 bits
      {{1024, 1, 3}, 10, 0},      // saturates
  };
  for (const auto& c : cases)
    EXPECT_EQ(field_soundness_bits(cfg, c.field_bits, c.grid), c.bits) << c.grid.batched_columns;
  // The field term caps the estimate.
  EXPECT_EQ(ldt_security_bits(cfg, 120, {1024, 1 << 4, 100}), 120u - 11 - 7);
}

// A zero-knowledge proof needs more support symbols than queries at any minimum; without zero
// knowledge the support check goes with the minimum.
TEST(CodeShapeTest, HidingNeedsSupportAboveQueries) {
  struct Case {
    bool zero_knowledge;
    uint64_t min_bits;
    uint64_t queries;     // n = 64 falls back to support 64
    const char* message;  // nullptr: passes
  } cases[] = {
      {true, 0, 64, "ldt_support_size (64) must be > num_queries (64)"},
      {true, 0, 300, "ldt_support_size (64) must be > num_queries (300)"},
      {true, 100, 64, "ldt_support_size (64) must be > num_queries (64)"},
      {true, 0, 63, nullptr},
      {true, 100, 63, "Security too low: estimated 26 bits, but 100 required"},
      {false, 0, 64, nullptr},
      {false, 0, 256, nullptr},  // every position of the 256-symbol codeword
      {false, 0, 257, "Protocol error (ligero): num_queries exceeds the codeword length"},
      {false, 100, 64, "ldt_support_size (64) must be > num_queries (64)"},
      {false, 0, 63, nullptr},
      {false, 100, 63, "Security too low: estimated 26 bits, but 100 required"},
  };
  for (const auto& c : cases) {
    CodeParams cfg = config(c.queries, 64, c.min_bits);
    // The helper doesn't set this flag, so it is set on the finished parameters.
    cfg.zero_knowledge = c.zero_knowledge;
    const Status st = check_ldt_security(cfg, 128, {64, 1, 0});
    SCOPED_TRACE(testing::Message() << c.zero_knowledge << " " << c.min_bits << " " << c.queries);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.message;
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
  // Config carries the flag into the code parameters.
  Config on;
  on.zero_knowledge = true;
  EXPECT_TRUE(on.code_params().zero_knowledge);
  EXPECT_FALSE(Config{}.code_params().zero_knowledge);
}

// A positive minimum turns on the support check, which answers before the estimate is compared.
// The length limit holds even at minimum 0: for n = 64, 256 queries pass and 257 fail.
TEST(CodeShapeTest, LdtAndFieldChecks) {
  struct Case {
    CodeParams cfg;
    uint64_t n;
    const char* message;  // nullptr: passes
  } cases[] = {
      // Rate 1/2 with 103 query bits (the field term gives 107).
      {config(250, 300, 103), 1 << 20, nullptr},
      {config(250, 300, 104), 1 << 20, "Security too low: estimated 103 bits, but 104 required"},
      // The 115-bit grid (64, 2048) has fewer support symbols than queries.
      {config(300, 64, 1), 1024, "ldt_support_size (64) must be > num_queries (300)"},
      {config(0, 64, 1), 1024, "Security too low: estimated 0 bits, but 1 required"},
      {config(0, 64, 0), 1024, nullptr},
      {config(256, 64, 0), 64, nullptr},  // no minimum: not even the support check
      {config(257, 64, 0), 64, "Protocol error (ligero): num_queries exceeds the codeword length"},
      {config(1u << 31, 64, 0), 1 << 20,
       "Protocol error (ligero): num_queries exceeds the codeword length"},
      {config(300, 64, 1), 64, "ldt_support_size (64) must be > num_queries (300)"},
      {config(64, 64, 1), 64, "ldt_support_size (64) must be > num_queries (64)"},
      {config(63, 1, 200), 64, "Security too low: estimated 26 bits, but 200 required"},
  };
  for (const auto& c : cases) {
    const Status st = check_ldt_security(c.cfg, 128, {c.n, 1, 0});
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.message;
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
  // The estimate is the field bits less ceil(log2) of the total: 128 - 20 = 108, so a minimum of
  // 108 passes and 109 fails.
  EXPECT_TRUE(check_field_security(config(0, 0, 108), 128, 1 << 20).ok());
  EXPECT_EQ(check_field_security(config(0, 0, 109), 128, 1 << 20).error(),
            ProverError::security_too_low(108, 109));
  EXPECT_TRUE(check_field_security(config(0, 0, 0), 0, 1 << 20).ok());
  // A field of 4 bits against a total of 2^20 would go negative; the estimate stops at 0.
  EXPECT_EQ(check_field_security(config(0, 0, 1), 4, 1 << 20).error(),
            ProverError::security_too_low(0, 1));
  // Totals past 2^64 count in full: ceil(log2) of 2^64 and of 2^64 + 1.
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(check_field_security(config(0, 0, 100), 128, two64).error(),
            ProverError::security_too_low(64, 100));
  EXPECT_EQ(check_field_security(config(0, 0, 100), 128, two64 + 1).error(),
            ProverError::security_too_low(63, 100));
  EXPECT_EQ(check_field_security(config(0, 0, 1), 128, ~static_cast<unsigned __int128>(0)).error(),
            ProverError::security_too_low(0, 1));
}

// The row length is L = w + Q + 1, rounded up to a power of two k, and the domain is 16k. The
// spare room goes to the message: for L = 125, k = 128 and the first entry becomes 128 - 30 - 1 =
// 97.
TEST(OuterShapeTest, Cases) {
  // A = 0: w = 1, so L = Q + 2.
  auto shape = outer_code_shape(config(0, 0, 0, 30), 5, 0, 128);
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(*shape, (OuterCodeShape{1, 32, 512, 30}));
  // A = 1000: w = ceil(3000 / 32) = 94, L = 94 + 30 + 1 = 125, k = 128.
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, 30), 5, 1000, 128).value(),
            (OuterCodeShape{97, 128, 2048, 30}));
  // The domain cap: L = 2^20 passes, 2^20 + 1 does not.
  const uint64_t q = (1 << 20) - 2;
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, q), 1, 0, 128).value(),
            (OuterCodeShape{1, 1 << 20, 1 << 24, q}));
  // L = 2^20 + 1 rounds up to 2^21, and 16 times that is 2^25.
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, q + 1), 1, 0, 128).error().message(),
            "outer code length 1048577 needs a domain above the 2^24 cap");
  // w is ceil(3 * 2^62 / 32) = 3 * 2^57, and Q + 1 adds 2. The tripled value exceeds 64 bits
  // before the division, so it must not wrap; in the next case the sum itself stays at the 64-bit
  // maximum.
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, 1), 1, uint64_t{1} << 62, 128).error(),
            ProverError::outer_domain_too_large((uint64_t{3} << 57) + 2, 24));
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, UINT64_MAX), 1, UINT64_MAX, 128).error(),
            ProverError::outer_domain_too_large(UINT64_MAX, 24));
  // Errors in order; a zero minimum keeps them.
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, 0), 0, 0, 128).error().message(),
            "outer statement masks no scalars");
  EXPECT_EQ(outer_code_shape(config(0, 0, 0, 0), 1, 0, 128).error().message(),
            "outer_queries cannot be zero");
  // Security: Q queries at rate 1/8 give floor(Q * log2(16 / 9)) bits: 24 for Q = 30.
  EXPECT_TRUE(outer_code_shape(config(0, 0, 24, 30), 5, 0, 128).ok());
  EXPECT_EQ(outer_code_shape(config(0, 0, 25, 30), 5, 0, 128).error().message(),
            "Security too low: estimated 24 bits, but 25 required");
  // The field term: L = 202, D = 4096, 128 - 12 = 116 bits.
  EXPECT_EQ(outer_code_shape(config(0, 0, 117, 200), 5, 0, 128).error(),
            ProverError::security_too_low(116, 117));
}

// The two counts are divided by the message length 4, rounding up: 9 gives 3, and a second count
// of 0 still gives 1. The largest 64-bit count gives 2^62, so rounding up must not overflow. A
// message length of 0 is an error.
TEST(OuterShapeTest, MatrixShape) {
  const OuterCodeShape code{4, 32, 512, 27};
  EXPECT_EQ(outer_matrix_shape(code, 9, 0).value(), (OuterMatrixShape{4, 3, 1, 512}));
  EXPECT_EQ(outer_matrix_shape(code, 8, 8).value(), (OuterMatrixShape{4, 2, 2, 512}));
  EXPECT_EQ(outer_matrix_shape(code, UINT64_MAX, 9).value(),
            (OuterMatrixShape{4, uint64_t{1} << 62, 3, 512}));
  EXPECT_EQ(outer_matrix_shape({0, 32, 512, 31}, 1, 1).error().message(),
            "Protocol error (outer): message length must be positive");
}

}  // namespace
}  // namespace zintra
