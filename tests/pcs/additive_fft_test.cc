/*
 * Checks the additive FFT from its basis upwards: first the Cantor basis and the matrix that steps
 * along it, then the subspace tables built from the basis, then the transforms that take such a
 * table as twiddles. Small transforms are compared with a naive evaluation; larger ones are
 * compared with the portable path, the serial driver or their own inverse. The transforms work in
 * place, so each run starts from a fresh copy of its input unless the test feeds one result into
 * the next call.
 */
#include "pcs/additive_fft.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/parallel.h"
#include "field/basis.h"
#include "field/clmul.h"
#include "pcs/cantor_basis.h"
#include "support/field_reference.h"
#include "support/isa_paths.h"
#include "support/novel_basis_reference.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::for_each_fft_path;
using test_support::Rng;

// The basis is built on the first call and shared by the tests after that. std::get throws if
// cantor_basis returned its other alternative, so a failed build can't pass as an empty basis.
const CantorBasis& basis64() {
  static const CantorBasis b = std::get<CantorBasis>(cantor_basis(64));
  return b;
}

// The table for k has 2^(k-1) entries and serves buffers of 2^k elements; a transform must get the
// table of its own k.
SubspaceTable table_for(uint32_t k) { return std::get<SubspaceTable>(subspace_elements(k)); }

TEST(CantorBasis, FirstElementsInCanonicalForm) {
  const uint64_t expected[10] = {0x01, 0xbc, 0x5c, 0x0c, 0xae, 0x5a, 0x0e, 0x84, 0x1f6, 0xbc5c};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(to_canonical(basis64().beta[i]), B128(expected[i], 0)) << i;
}

TEST(CantorBasis, ChainLiesInSubTowersAndHasTraceZero) {
  for (int i = 0; i < 64; ++i) {
    const B128 c = to_canonical(basis64().beta[i]);
    EXPECT_EQ(canonical_trace(c, 128), 0) << i;
    // The first 2^m elements must fit in the low 2^m bits, which lets smaller fields use the same
    // basis. For m = 3 the elements 0 to 7 fit in 8 bits.
    for (int m = 3; m <= 6; ++m)
      if (i < (1 << m)) {
        const unsigned bits = 1u << m;
        // The test for 64 bits comes first because shifting a 64-bit value by 64 is undefined.
        EXPECT_TRUE(c.hi == 0 && (bits == 64 || (c.lo >> bits) == 0)) << i << " m=" << m;
      }
    if (i > 0) {
      const B128 b = basis64().beta[i];
      // Neighbours are linked by b * b + b = previous element, computed in internal form with the
      // reference multiplication. Element 0 has no predecessor.
      EXPECT_EQ(ref::mul_ref(b, b) + b, basis64().beta[i - 1]) << i;
    }
  }
}

TEST(CantorBasis, CountsBelowTwoKeepOnlyTheOne) {
  for (uint64_t n : {0, 1}) {
    const auto b = std::get<CantorBasis>(cantor_basis(n));
    // A count of 0 is reported as 0, yet slot 0 still holds one, just as for a count of 1.
    EXPECT_EQ(b.count, n);
    EXPECT_EQ(b.beta[0], B128::one());
    for (size_t i = 1; i < CANTOR_BASIS_SLOTS; ++i) EXPECT_TRUE(b.beta[i].is_zero());
  }
  const auto b5 = std::get<CantorBasis>(cantor_basis(5));
  EXPECT_EQ(b5.beta[4], basis64().beta[4]);
  EXPECT_TRUE(b5.beta[5].is_zero());
  const auto big = std::get<CantorBasis>(cantor_basis(1000));
  // The count keeps the requested number even when it exceeds the 64 elements compared here.
  EXPECT_EQ(big.count, 1000u);
  EXPECT_EQ(big.beta[63], basis64().beta[63]);
}

TEST(CantorBasis, StepMatrixHalvesEveryTraceZeroValue) {
  Rng rng(7);
  std::vector<B128> inputs;
  // The 128 single-bit values reach each input column of the matrix, and the random values after
  // them mix the columns.
  for (int j = 0; j < 128; ++j)
    inputs.push_back(j < 64 ? B128(uint64_t{1} << j, 0) : B128(0, uint64_t{1} << (j - 64)));
  for (int i = 0; i < 200; ++i) inputs.push_back(rng.b128());
  for (B128 a : inputs) {
    // y * y + y = a has a solution in this field only when the trace of a is 0, so inputs of trace
    // 1 are first moved by one bit.
    if (canonical_trace(a, 128)) a.hi ^= uint64_t{1} << 61;  // make the trace 0
    const B128 r = apply_basis_rows(CANTOR_STEP_MATRIX, a);
    // If r solves the equation, so does r + 1. The matrix must give the root whose lowest
    // canonical bit is clear, which makes the result unique.
    EXPECT_EQ(r.lo & 1, 0u);
    const B128 r_internal = ref::to_internal_ref(r);
    EXPECT_EQ(ref::mul_ref(r_internal, r_internal) + r_internal, ref::to_internal_ref(a));
  }
}

TEST(SubspaceTable, EntriesAreSumsOfTheBasis) {
  const auto& beta = basis64().beta;
  // For k = 1 the table holds just the zero element, since beta[0] is left out of the sums.
  EXPECT_EQ(table_for(1).elements, std::vector<B128>{B128{}});
  EXPECT_EQ(table_for(3).elements,
            (std::vector<B128>{B128{}, beta[1], beta[2], beta[1] + beta[2]}));
  const SubspaceTable t = table_for(9);
  EXPECT_EQ(t.log_len, 9u);
  ASSERT_EQ(t.elements.size(), 256u);
  for (size_t b = 0; b < 256; ++b) {
    B128 sum{};
    // Bit i of the index selects beta[i + 1], so entry 5 is beta[1] + beta[3].
    for (int i = 0; i < 8; ++i)
      if ((b >> i) & 1) sum += beta[i + 1];
    EXPECT_EQ(t.elements[b], sum) << b;
  }
}

TEST(SubspaceTable, TooLargeTableIsAnAllocationError) {
  // A table for k = 64 would need 2^63 elements of 16 bytes. The failure comes back as an error
  // value that carries k, not as an exception.
  EXPECT_EQ(std::get<FftError>(subspace_elements(64)), FftError::twiddle_allocation(64));
}

TEST(AdditiveFft, KernelPathsFollowProcessorFeatures) {
  const CpuFeatures& f = detected_cpu_features();
  EXPECT_EQ(test_support::has_isa_path(fft_dispatch, IsaPath::Avx2), f.pclmul && f.vpclmul);
  EXPECT_EQ(test_support::has_isa_path(fft_dispatch, IsaPath::Neon), f.neon && f.pmull);
}

TEST(AdditiveFft, ForwardEqualsNaiveEvaluationOnEveryPath) {
  Rng rng(11);
  for (uint32_t k = 1; k <= 6; ++k) {
    const SubspaceTable table = table_for(k);
    // Trial 0 uses shift zero, which evaluates on the subspace itself; the other two move it by a
    // random shift.
    for (int trial = 0; trial < 3; ++trial) {
      const B128 shift = trial == 0 ? B128{} : rng.b128();
      const std::vector<B128> d = rng.b128s(size_t{1} << k);
      const auto expected = ref::novel_basis_evaluations(d, shift);
      for_each_fft_path([&](IsaPath) {
        std::vector<B128> e = d;
        // The transform returns an optional error, so a false result means success.
        ASSERT_FALSE(additive_fft_forward(table, e, shift));
        EXPECT_EQ(e, expected) << "k=" << k << " trial " << trial;
      });
    }
  }
}

TEST(AdditiveFft, EveryPathGivesThePortableResult) {
  Rng rng(12);
  for (uint32_t k : {7, 11, 13}) {
    const SubspaceTable table = table_for(k);
    const B128 shift = rng.b128();
    const std::vector<B128> input = rng.b128s(size_t{1} << k);
    std::vector<B128> forward = input, inverse = input;
    // Both dispatchers are forced, so the reference results come from portable multiplication as
    // well as portable transform code.
    clmul_dispatch.force(IsaPath::Portable);
    fft_dispatch.force(IsaPath::Portable);
    ASSERT_FALSE(additive_fft_forward(table, forward, shift));
    ASSERT_FALSE(additive_fft_inverse(table, inverse, shift));
    for_each_fft_path([&](IsaPath) {
      std::vector<B128> f = input, i = input;
      ASSERT_FALSE(additive_fft_forward(table, f, shift));
      ASSERT_FALSE(additive_fft_inverse(table, i, shift));
      EXPECT_EQ(f, forward) << k;
      EXPECT_EQ(i, inverse) << k;
    });
  }
}
TEST(AdditiveFft, BasisVectorsEvaluateToTheirPolynomials) {
  const uint32_t k = 5;
  const SubspaceTable table = table_for(k);
  Rng rng(3);
  for (B128 shift : {B128{}, rng.b128()}) {
    std::vector<B128> one(32), linear(32);
    // Coefficient 0 belongs to the constant polynomial 1 and coefficient 1 to the polynomial x, so
    // the second output lists the evaluation points themselves. Index 5 stands for shift + beta[0]
    // + beta[2].
    one[0] = B128::one();
    linear[1] = B128::one();
    ASSERT_FALSE(additive_fft_forward(table, one, shift));
    ASSERT_FALSE(additive_fft_forward(table, linear, shift));
    for (size_t x = 0; x < 32; ++x) {
      EXPECT_EQ(one[x], B128::one());
      B128 y = shift;
      for (uint32_t t = 0; t < k; ++t)
        if ((x >> t) & 1) y += basis64().beta[t];
      EXPECT_EQ(linear[x], y);
    }
  }
  std::vector<B128> pair = {B128(5, 6), B128(9, 1)};
  ASSERT_FALSE(additive_fft_forward(table_for(1), pair, B128{}));
  // With two elements and no shift the points are 0 and 1, so the outputs are a and a + b: here
  // (5, 6) and (12, 7).
  EXPECT_EQ(pair, (std::vector<B128>{B128(5, 6), B128(5 ^ 9, 6 ^ 1)}));
}

TEST(AdditiveFft, WrongLengthIsRejectedUntouched) {
  const SubspaceTable table = table_for(4);
  // The table for k = 4 accepts exactly 16 elements; the lengths are empty, one short and one
  // over. The same buffer goes through both directions, which works because a rejected call leaves
  // it as it was.
  for (size_t n : {0, 15, 17}) {
    std::vector<B128> data(n, B128(3, 4));
    const auto before = data;
    for (bool inverse : {false, true}) {
      const auto e = inverse ? additive_fft_inverse(table, data, B128(1, 0))
                             : additive_fft_forward(table, data, B128(1, 0));
      ASSERT_TRUE(e);
      EXPECT_EQ(*e, FftError::length_mismatch(16, n));
      EXPECT_EQ(data, before);
    }
  }
}

TEST(AdditiveFft, InverseUndoesForwardBothWays) {
  Rng rng(5);
  for (uint32_t k : {1, 2, 9, 12, 16}) {
    const SubspaceTable table = table_for(k);
    const B128 shift = rng.b128();
    const std::vector<B128> input = rng.b128s(size_t{1} << k);
    std::vector<B128> a = input, b = input;
    ASSERT_FALSE(additive_fft_forward(table, a, shift));
    // Without this check a pair of transforms that did nothing would pass the round trip.
    EXPECT_NE(a, input);
    ASSERT_FALSE(additive_fft_inverse(table, a, shift));
    EXPECT_EQ(a, input) << k;
    // The second buffer takes the opposite order, since forward after inverse must also restore
    // the input.
    ASSERT_FALSE(additive_fft_inverse(table, b, shift));
    ASSERT_FALSE(additive_fft_forward(table, b, shift));
    EXPECT_EQ(b, input) << k;
  }
}

TEST(AdditiveFft, ParallelEqualsSerialForEveryPoolSize) {
  Rng rng(9);
  for (uint32_t k : {16, 17}) {
    const SubspaceTable table = table_for(k);
    const B128 shift = rng.b128();
    const std::vector<B128> input = rng.b128s(size_t{1} << k);
    std::vector<B128> forward = input, inverse = input;
    // The drivers are called by name, so the comparison doesn't depend on how the general entry
    // point chooses between serial and parallel.
    additive_fft_forward_serial(table, forward, shift);
    additive_fft_inverse_serial(table, inverse, shift);
    test_support::for_each_pool_size([&](size_t) {
      std::vector<B128> f = input, i = input;
      additive_fft_forward_parallel(table, f, shift);
      additive_fft_inverse_parallel(table, i, shift);
      EXPECT_EQ(f, forward) << "k=" << k;
      EXPECT_EQ(i, inverse) << "k=" << k;
    });
  }
}

// Coefficients zero from 2^m on: the sparse transform reads only the first 2^m entries (the
// rest holds noise here) and gives the full transform of the zero-padded buffer.
TEST(AdditiveFft, SparseForwardEqualsTheZeroPaddedTransform) {
  Rng rng(12);
  for (uint32_t k : {1, 4, 7, 12}) {
    const SubspaceTable table = table_for(k);
    for (uint32_t m : {0u, 1u, 2u, 3u, k - 1, k}) {
      // The list is shared by the values of k, so for k = 1 the entries 2 and 3 are skipped.
      if (m > k) continue;
      const B128 shift = rng.b128();
      std::vector<B128> padded(size_t{1} << k);
      for (size_t i = 0; i < (size_t{1} << m); ++i) padded[i] = rng.b128();
      std::vector<B128> noisy = padded;
      // Noise in the tail shows up in the result if the sparse transform reads past 2^m. For m = k
      // there is no tail and the call must equal a full transform.
      for (size_t i = size_t{1} << m; i < noisy.size(); ++i) noisy[i] = rng.b128();
      additive_fft_forward_serial(table, padded, shift);
      for_each_fft_path([&](IsaPath) {
        std::vector<B128> e = noisy;
        additive_fft_forward_sparse(table, e, shift, m);
        EXPECT_EQ(e, padded) << "k=" << k << " m=" << m;
      });
    }
  }
}

// Large buffers run their upper layers in groups (here three groups of three).
TEST(AdditiveFft, GroupedUpperLayersEqualSerial) {
  Rng rng(10);
  const uint32_t k = 19;
  const SubspaceTable table = table_for(k);
  const B128 shift = rng.b128();
  const std::vector<B128> input = rng.b128s(size_t{1} << k);
  std::vector<B128> forward = input;
  additive_fft_forward_serial(table, forward, shift);
  with_pool_threads(5, [&] {
    std::vector<B128> f = input;
    additive_fft_forward_parallel(table, f, shift);
    EXPECT_EQ(f, forward);
    // f now holds the forward result, so the inverse must bring back the input.
    additive_fft_inverse_parallel(table, f, shift);
    EXPECT_EQ(f, input);
  });
}

}  // namespace
}  // namespace zintra
