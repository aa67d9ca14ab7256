/*
 * Checks the codeword transform, which runs one FFT over symbols of 32, 64 or 128 bits, for a
 * single codeword or for several interleaved lanes. A plan holds the same twiddle subspace in each
 * field, so lifting the symbols to B128 before or after the transform must give the same values;
 * the additive FFT serves as the reference. Interleaved buffers are compared lane by lane with
 * single transforms, and parallel runs with serial ones.
 */
#include "pcs/codeword_fft.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/parallel.h"
#include "field/clmul.h"
#include "pcs/additive_fft.h"
#include "support/field_reference.h"
#include "support/isa_paths.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::for_each_fft_path;
using test_support::Rng;

// A 16-byte symbol takes two 64-bit draws; a smaller one keeps the low bits of a single draw.
template <class T>
std::vector<T> random_symbols(Rng& rng, size_t n) {
  std::vector<T> v(n);
  for (auto& x : v) {
    if constexpr (sizeof(T) == 16)
      x = T(rng(), rng());
    else
      x = static_cast<T>(rng());
  }
  return v;
}

// The overload for B128 returns its argument, so the templates below can treat the three symbol
// types alike.
B128 lift(B32 v) { return lift_b32(v); }
B128 lift(B64 v) { return lift_b64(v); }
B128 lift(B128 v) { return v; }

template <class T>
std::vector<B128> lifted(const std::vector<T>& v) {
  std::vector<B128> out;
  for (T x : v) out.push_back(lift(x));
  return out;
}

// Calls value() without a check, so k must be a width that create accepts.
CodewordFftPlan plan_for(uint32_t k) { return CodewordFftPlan::create(k).value(); }

// The single-layout transform of lane `lane` of an interleaved buffer.
template <class T>
std::vector<T> lane_of(const std::vector<T>& cells, size_t lanes, size_t lane) {
  std::vector<T> out;
  // Symbol i of lane j sits at i * lanes + j: with 4 lanes, lane 1 is made of cells 1, 5, 9 and so
  // on.
  for (size_t i = lane; i < cells.size(); i += lanes) out.push_back(cells[i]);
  return out;
}

TEST(CodewordFftPlan, WidthsWithoutABasisAreRejected) {
  // A width of k needs k independent basis elements, and a 32-bit field has at most 32. Width 0 is
  // refused as well.
  for (uint32_t k : {0u, 33u, 64u}) {
    const auto plan = CodewordFftPlan::create(k);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(),
              "Invariant violation: codeword width has no Cantor basis in the field");
  }
}

TEST(CodewordFftPlan, TablesAreTheSubspaceInEachField) {
  const CodewordFftPlan one = plan_for(1);
  // Width 1 needs one twiddle, the zero element, in each field.
  EXPECT_EQ(one.twiddles32.elements, std::vector<B32>{0});
  EXPECT_EQ(one.twiddles64.elements, std::vector<B64>{0});
  EXPECT_EQ(one.twiddles128.elements, std::vector<B128>{B128{}});
  for (uint32_t k : {2u, 7u, 12u}) {
    const CodewordFftPlan plan = plan_for(k);
    EXPECT_EQ(plan.log_width, k);
    EXPECT_EQ(plan.twiddles32.log_len, k);
    EXPECT_EQ(plan.twiddles64.log_len, k);
    const SubspaceTable table = std::get<SubspaceTable>(subspace_elements(k));
    EXPECT_EQ(plan.twiddles128.elements, table.elements);
    // Lifting the smaller tables must give the B128 table entry by entry; the agreement of the
    // transforms across fields rests on this.
    EXPECT_EQ(lifted(plan.twiddles32.elements), table.elements);
    EXPECT_EQ(lifted(plan.twiddles64.elements), table.elements);
  }
}

TEST(CodewordFftPlan, SharedPlansEqualFreshOnesAndAreBuiltOnce) {
  // Widths up to the shared limit come back as the one plan of their width, from any thread;
  // wider ones are built for the call; both hold the tables create builds.
  for (uint32_t k : {1u, 9u, SHARED_PLAN_MAX_LOG, SHARED_PLAN_MAX_LOG + 1}) {
    SCOPED_TRACE(k);
    std::vector<std::shared_ptr<const CodewordFftPlan>> got(8);
    // A grain of 1 lets the eight requests spread over threads, so first use of a width may be
    // concurrent. Each index writes its own slot.
    parallel_for(0, got.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) got[i] = CodewordFftPlan::shared(k).value();
    });
    const CodewordFftPlan fresh = plan_for(k);
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& p = got[i];
      EXPECT_EQ(p->log_width, k);
      EXPECT_EQ(p->twiddles32.elements, fresh.twiddles32.elements);
      EXPECT_EQ(p->twiddles64.elements, fresh.twiddles64.elements);
      EXPECT_EQ(p->twiddles128.elements, fresh.twiddles128.elements);
      if (i > 0) {
        // Pointers are compared, not contents: up to the limit they must be equal, above it they
        // must differ. The vector keeps the eight plans alive, so a freed address can't be reused
        // and look like sharing.
        EXPECT_EQ(p == got[0], k <= SHARED_PLAN_MAX_LOG);
      }
    }
  }
  for (uint32_t k : {0u, 33u}) {
    const auto plan = CodewordFftPlan::shared(k);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(),
              "Invariant violation: codeword width has no Cantor basis in the field");
  }
}

TEST(CodewordFft, WidthOneAddsTheConstantTerm) {
  const CodewordFftPlan plan = plan_for(1);
  std::vector<B32> a = {7, 9};
  codeword_fft(plan, std::span<B32>(a), CodewordLayout::Single);
  // The second output is the sum of both coefficients, and addition is XOR: 7 ^ 9 = 14.
  EXPECT_EQ(a, (std::vector<B32>{7, 7 ^ 9}));
}

TEST(CodewordFft, BufferOfAnotherWidthIsABrokenInvariant) {
  const CodewordFftPlan plan = plan_for(4);
  // A plan for k = 4 expects 16 symbols in the single layout and 16 per lane in the interleaved
  // one, so 8 fails the first and a single codeword of 16 fails the second.
  std::vector<B64> short_buffer(8);
  EXPECT_THROW(codeword_fft(plan, std::span<B64>(short_buffer), CodewordLayout::Single), Abort);
  std::vector<B64> single_width(16);
  EXPECT_THROW(codeword_fft(plan, std::span<B64>(single_width), CodewordLayout::Interleaved),
               Abort);
}

// A code-field message transformed in its field, lifted, equals the B128 transform (shift
// 0) of the lifted message; every lane of an interleaved buffer equals its single transform.
template <class T>
void check_field(Rng& rng, size_t lanes) {
  for (uint32_t k : {1u, 2u, 3u, 6u, 11u}) {
    const CodewordFftPlan plan = plan_for(k);
    const SubspaceTable table = std::get<SubspaceTable>(subspace_elements(k));
    std::vector<T> single = random_symbols<T>(rng, size_t{1} << k);
    // The lifted copy must be taken before the transform, which overwrites single in place.
    std::vector<B128> wide = lifted(single);
    codeword_fft(plan, std::span<T>(single), CodewordLayout::Single);
    ASSERT_FALSE(additive_fft_forward(table, wide, B128{}));
    EXPECT_EQ(lifted(single), wide) << "k=" << k;

    // lanes << k is the lane count times the codeword length, the size the interleaved layout
    // requires.
    const std::vector<T> input = random_symbols<T>(rng, lanes << k);
    std::vector<T> cells = input;
    codeword_fft(plan, std::span<T>(cells), CodewordLayout::Interleaved);
    for (size_t lane = 0; lane < lanes; ++lane) {
      std::vector<T> one = lane_of(input, lanes, lane);
      codeword_fft(plan, std::span<T>(one), CodewordLayout::Single);
      EXPECT_EQ(lane_of(cells, lanes, lane), one) << "k=" << k << " lane " << lane;
    }
  }
}

TEST(CodewordFft, CodeFieldsAgreeWithTheLiftedTransformOnEveryPath) {
  for_each_fft_path([](IsaPath) {
    // The generator is seeded inside the callback, so each path gets the same inputs.
    Rng rng(21);
    check_field<B32>(rng, CODEWORD_LANES_B32);
    check_field<B64>(rng, CODEWORD_LANES_B64);
    check_field<B128>(rng, CODEWORD_LANES_B128);
  });
}

TEST(CodewordFft, FourLaneRowsAreTheInterleavedLayout) {
  Rng rng(22);
  const CodewordFftPlan plan = plan_for(9);
  std::vector<B128> flat = random_symbols<B128>(rng, 4 << 9);
  std::vector<B128x4> rows(size_t{1} << 9);
  // Symbol 6 goes to row 1, lane 2, so both buffers hold the same symbols in the same order and
  // differ just in element type.
  for (size_t i = 0; i < flat.size(); ++i) rows[i / 4].lane[i % 4] = flat[i];
  codeword_fft(plan, std::span<B128>(flat), CodewordLayout::Interleaved);
  codeword_fft(plan, std::span<B128x4>(rows));
  for (size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(rows[i / 4].lane[i % 4], flat[i]) << i;
}

// At each parallel threshold the parallel layer drivers give the serial result.
template <class T>
void check_schedules(Rng& rng, uint32_t k, CodewordLayout layout, size_t lanes) {
  const CodewordFftPlan plan = plan_for(k);
  const std::vector<T> input = random_symbols<T>(rng, lanes << k);
  std::vector<T> serial = input;
  // The schedule is named explicitly here and below, so the buffer size doesn't decide which
  // driver runs.
  codeword_fft(plan, std::span<T>(serial), layout, FftSchedule::Serial);
  test_support::for_each_pool_size([&](size_t) {
    std::vector<T> parallel = input;
    // Each pool size starts from the untouched input, since the transform overwrites its buffer.
    codeword_fft(plan, std::span<T>(parallel), layout, FftSchedule::Parallel);
    EXPECT_EQ(parallel, serial) << "bits=" << 8 * sizeof(T) << " k=" << k << " lanes=" << lanes;
  });
}

TEST(CodewordFft, ParallelEqualsSerialAtTheThresholds) {
  Rng rng(23);
  // The three single-layout sizes are the same in bytes: 2^18 symbols of 4 bytes, 2^17 of 8 and
  // 2^16 of 16 each take 1 MiB.
  check_schedules<B32>(rng, 18, CodewordLayout::Single, 1);
  check_schedules<B64>(rng, 17, CodewordLayout::Single, 1);
  check_schedules<B128>(rng, 16, CodewordLayout::Single, 1);
  check_schedules<B32>(rng, 16, CodewordLayout::Interleaved, CODEWORD_LANES_B32);
  check_schedules<B64>(rng, 16, CodewordLayout::Interleaved, CODEWORD_LANES_B64);
  check_schedules<B128>(rng, 14, CodewordLayout::Interleaved, CODEWORD_LANES_B128);
}

}  // namespace
}  // namespace zintra
