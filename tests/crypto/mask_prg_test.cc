/*
 * An AES-128 mask generator is checked against published vectors, against itself on each
 * instruction path the processor offers, and against slow sums written out here. Single blocks,
 * addressed by counter and tweak, are the reference: bulk fills, blinds and streamed sums must all
 * reproduce them. Tests that force a path change the shared aes_dispatch and so use the fixture
 * that restores it. Others use WipeWatch or raw storage to see that keys and seeds are zeroed when
 * released.
 */
#include "crypto/mask_prg.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "crypto/aes.h"
#include "field/basis.h"
#include "support/isa_paths.h"
#include "support/pool_sizes.h"
#include "support/random.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using test_support::Rng;

template <size_t N>
std::array<uint8_t, N> from_hex(const std::string& hex) {
  // Two hex digits make one byte, the first pair being byte 0. Digits past 2 * N are ignored.
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The counter block whose bytes are `plain`, as (counter, tweak).
std::pair<uint64_t, uint64_t> as_counter_tweak(const std::array<uint8_t, 16>& plain) {
  // Both halves are little-endian, so the loop starts at the highest byte. The plaintext
  // 00112233445566778899aabbccddeeff gives counter 0x7766554433221100 and tweak
  // 0xffeeddccbbaa9988.
  uint64_t c = 0, t = 0;
  for (int i = 7; i >= 0; --i) {
    c = (c << 8) | plain[i];
    t = (t << 8) | plain[8 + i];
  }
  return {c, t};
}

// Uses the same byte order as the counter block, so an expected ciphertext can be compared
// directly with what block() returns.
B128 as_block(const std::array<uint8_t, 16>& bytes) {
  const auto [lo, hi] = as_counter_tweak(bytes);
  return B128(lo, hi);
}

Seed random_seed(Rng& rng) {
  Seed s;
  for (auto& b : s) b = static_cast<uint8_t>(rng());
  return s;
}

// Restores the detected path when a test ends.
class AesPathTest : public ::testing::Test {
 protected:
  // gtest runs this after a failed ASSERT too, so a forced path can't leak into the next test. It
  // relies on available() listing the detected path last.
  void TearDown() override { aes_dispatch.force(aes_dispatch.available().back()); }
};

// Equality checks both directions: a path missing on a capable processor fails, and so does one
// offered without the feature.
TEST(AesPaths, FollowProcessorFeatures) {
  const CpuFeatures& f = detected_cpu_features();
  EXPECT_EQ(test_support::has_isa_path(aes_dispatch, IsaPath::AesNi), f.aesni);
  EXPECT_EQ(test_support::has_isa_path(aes_dispatch, IsaPath::Neon), f.arm_aes);
}

TEST_F(AesPathTest, Fips197VectorsOnEveryPath) {
  struct Vector {
    const char *key, *plain, *cipher;
  } vectors[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
  };
  const auto paths = aes_dispatch.available();
#if defined(__x86_64__) || defined(__aarch64__)
  EXPECT_GE(paths.size(), 2u) << "no AES instructions detected";
#endif
  for (IsaPath path : paths) {
    aes_dispatch.force(path);
    for (const auto& v : vectors) {
      const auto key = from_hex<16>(v.key);
      // Seed halves XOR to the key: key || 0 and (key ^ r) || r give the same generator.
      Seed plain_seed{}, split_seed{};
      // The upper half must be set before the lower half is derived from it. For the first key and
      // i = 1, the upper byte is 0x61 and the lower 0x01 ^ 0x61 = 0x60, which XOR back to 0x01.
      for (int i = 0; i < 16; ++i) {
        plain_seed[i] = key[i];
        split_seed[16 + i] = static_cast<uint8_t>(0x5a + 7 * i);
        split_seed[i] = key[i] ^ split_seed[16 + i];
      }
      const auto [c, t] = as_counter_tweak(from_hex<16>(v.plain));
      const B128 want = as_block(from_hex<16>(v.cipher));
      EXPECT_EQ(MaskPrg(plain_seed).block(c, t), want) << isa_path_name(path);
      EXPECT_EQ(MaskPrg(split_seed).block(c, t), want) << isa_path_name(path);
      // Eight blocks in flight give the same ciphertext in every lane.
      std::vector<B128> in(9, as_block(from_hex<16>(v.plain))), out(9);
      AesRoundKeys keys;
      aes128_expand_key(key.data(), keys);
      // Nine blocks make one full group of eight and a remainder of one. The raw key is expanded
      // directly here, without the folding of seed halves.
      aes_ops().encrypt(keys, in.data(), out.data(), in.size());
      for (const B128& o : out) EXPECT_EQ(o, want) << isa_path_name(path);
    }
  }
}

TEST_F(AesPathTest, PathsAgreeAndFillEqualsSingleBlocks) {
  Rng rng(11);
  const auto paths = aes_dispatch.available();
  for (int trial = 0; trial < 4; ++trial) {
    // The generator is built before a path is forced, so the state its constructor leaves must
    // serve each path.
    const MaskPrg prg(random_seed(rng));
    const uint64_t tweak = rng();
    // The first trial starts at 2^64 - 5, so block 5 has counter 0, and lengths from 7 up cross
    // the wrap.
    const uint64_t c0 = trial == 0 ? ~uint64_t{0} - 4 : rng();  // wraps past 2^64
    std::vector<B128> reference;
    for (IsaPath path : paths) {
      aes_dispatch.force(path);
      // The lengths lie below, at and above a group of eight, and one past 4096. The portable path
      // runs the longest in the first trial only.
      for (size_t n : {0, 1, 7, 8, 9, 17, 4097}) {
        if (path == IsaPath::Portable && n > 100 && trial > 0) continue;
        std::vector<B128> out(n);
        prg.fill(tweak, c0, out);
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(out[i], prg.block(c0 + i, tweak)) << isa_path_name(path) << " n=" << n;
        // Comparing fill with block on one path would miss an error common to both, so the first
        // path's 17 blocks are kept and compared with those of the others.
        if (n == 17) {
          if (reference.empty()) reference = out;
          EXPECT_EQ(out, reference) << isa_path_name(path);
        }
      }
    }
  }
}

TEST(MaskPrgTest, DrawBlinds) {
  Rng rng(12);
  const MaskPrg prg(random_seed(rng));
  EXPECT_TRUE(draw_blinds(prg, 0, 3).empty());
  const auto blinds = draw_blinds(prg, 4097, 3);
  ASSERT_EQ(blinds.size(), 4097u);
  EXPECT_EQ(blinds[4096], prg.block(4096, 3));
  EXPECT_EQ(blinds[0], prg.block(0, 3));
  const std::vector<B128> big = draw_blinds(prg, 3 * 4096 + 5, 9);
  // The list has 12293 elements, so 12292 is the last index. The others lie at the edges of runs
  // of 4096.
  for (size_t i : {size_t{0}, size_t{4095}, size_t{8192}, size_t{12292}})
    EXPECT_EQ(big[i], prg.block(i, 9));
  // Element i depends on its index alone, so the number of threads must not change the result.
  test_support::for_each_pool_size(
      [&](size_t) { EXPECT_EQ(draw_blinds(prg, 3 * 4096 + 5, 9), big); });
}

TEST(MaskPrgTest, ChipletSeeds) {
  Seed working_seed;
  for (int i = 0; i < 32; ++i) working_seed[i] = static_cast<uint8_t>(i);
  // The list holds one seed more than the count asked for, and the working seed itself comes last,
  // unchanged. With a count of 0 it is the sole entry.
  const SeedList none = derive_chiplet_seeds(working_seed, 0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], working_seed);
  // b3sum of working_seed || "chiplet" || i as u64 LE.
  const SeedList two = derive_chiplet_seeds(working_seed, 2);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0],
            from_hex<32>("6135f2f8742ca15d1efa29a2d2bd6f95d19f39bb79ce22c3789e331a48bf3cc5"));
  EXPECT_EQ(two[1],
            from_hex<32>("177f538b7a7155dfffa72965191dab548b83ed83473896711718d94a4cc9b765"));
  EXPECT_EQ(two[2], working_seed);
}

TEST(MaskPrgTest, ReleaseZeroesKeySchedule) {
  Rng rng(13);
  // Raw storage outlives the object, so its bytes can still be read after the explicit destructor
  // call.
  alignas(MaskPrg) unsigned char storage[sizeof(MaskPrg)];
  auto* prg = new (storage) MaskPrg(random_seed(rng));
  EXPECT_FALSE(prg->block(0, 0).is_zero());
  prg->~MaskPrg();
  // The count covers the whole object, so padding or a plain field left nonzero would fail as
  // well.
  EXPECT_EQ(std::count(storage, storage + sizeof(storage), 0), static_cast<long>(sizeof(storage)));
}

TEST(MaskPrgTest, SeedListAndDerivationStateAreZeroedOnRelease) {
  // The watch must exist before the derivation, or the hasher states released inside it would go
  // unrecorded.
  test_support::WipeWatch watch;
  Seed working_seed;
  working_seed.fill(0x3c);
  uintptr_t seeds;
  {
    const SeedList list = derive_chiplet_seeds(working_seed, 2);
    seeds = test_support::address(&list[0]);
    EXPECT_FALSE(watch.saw(seeds));
  }
  EXPECT_TRUE(watch.saw_zeroed(seeds, 3 * sizeof(Seed)));
  size_t hashers = 0;
  for (const auto& b : watch.blocks()) {
    EXPECT_TRUE(b.zero);
    // Hasher states are recognised by their size alone.
    hashers += b.bytes == sizeof(blake3_hasher);
  }
  EXPECT_EQ(hashers, 2u);  // one hasher state per derived seed
}

TEST_F(AesPathTest, EveryPathZeroesItsWorkingCopyOfTheKeys) {
  Rng rng(21);
  // The generator outlives each watch, so the wipes recorded below come from fill and not from its
  // destructor.
  const MaskPrg prg(random_seed(rng));
  for (IsaPath path : aes_dispatch.available()) {
    aes_dispatch.force(path);
    test_support::WipeWatch watch;
    std::vector<B128> out(11);
    prg.fill(4, 0, out);
    const auto blocks = watch.blocks();
    // Without this, a path that wiped nothing would pass the loop below.
    EXPECT_FALSE(blocks.empty()) << isa_path_name(path);
    for (const auto& b : blocks) EXPECT_TRUE(b.zero) << isa_path_name(path);
  }
}

// The lift of the low `bits` bits of v through the embedding rows, bit by bit.
B128 naive_lift(uint64_t v, int bits) {
  // Widths other than 32 use the 64-bit rows. For v = 5 the result is rows[0] + rows[2].
  const B128* rows = bits == 32 ? SUBFIELD_EMBED_B32 : SUBFIELD_EMBED_B64;
  B128 r;
  for (int i = 0; i < bits; ++i)
    if ((v >> i) & 1) r += rows[i];
  return r;
}

// Bit, B8 and B16 columns take the last branch along with B32, so even a one-bit column is masked
// with 32 bits of the block.
B128 naive_view(B128 b, ColumnType t) {
  if (t == ColumnType::B128) return b;
  if (t == ColumnType::B64) return naive_lift(b.lo, 64);
  return naive_lift(b.lo & 0xffffffff, 32);
}

TEST(MaskPrgTest, FillStreamedEqualsNaiveSum) {
  Rng rng(14);
  const MaskPrg g1(random_seed(rng)), g2(random_seed(rng));
  const ColumnType types[] = {ColumnType::Bit, ColumnType::B128, ColumnType::B32, ColumnType::B64,
                              ColumnType::B8,  ColumnType::B16,  ColumnType::B128};
  for (int trial = 0; trial < 12; ++trial) {
    const size_t k = trial % 4, h = 2 + trial % 5, l = h + trial % 3 + (trial == 7 ? 70 : 0);
    // When trial is a multiple of 3, the last unit has a weight but no type and adds nothing.
    // Trial 3 has h = 5 and four types, so unit 4 is left out.
    const size_t t_len = trial % 3 == 0 ? h - 1 : std::min<size_t>(h, 7);
    std::vector<B128> p(k), weights_a(l), weights_b(h);
    for (auto& x : p) x = rng.b128();
    for (auto& x : weights_a) x = rng() % 4 == 0 ? B128() : rng.b128();
    for (auto& x : weights_b) x = rng() % 4 == 0 ? B128() : rng.b128();
    BlindSumJob job;
    job.segment_weights = p;
    job.support_size = 1 + rng() % 50;
    job.unit_count = h;
    job.weights_a = weights_a;
    job.weights_b = weights_b;
    job.unit_types = std::span<const ColumnType>(types, t_len);
    job.want_b = trial % 2 == 0;
    job.units = &g1;
    // With no second generator, weights_a past the first h entries go unused: trial 2 has h = 4
    // and l = 6, so two weights are ignored.
    job.whole_units = trial % 3 == 2 ? nullptr : &g2;
    const uint64_t u = rng() % 1000;

    B128 a, b;
    for (size_t seg = 0; seg < k; ++seg) {
      // Segments take counters support_size apart: u = 10 with a support of 7 gives 10, 17 and 24.
      // The tweak is the index of the unit.
      const uint64_t c = u + seg * job.support_size;
      B128 sum_a, sum_b;
      for (size_t j = 0; j < std::min(h, t_len); ++j) {
        const B128 v = naive_view(g1.block(c, j), types[j]);
        sum_a += weights_a[j] * v;
        sum_b += weights_b[j] * v;
      }
      // Whole units restart their tweaks at 0 under the second generator, and they count towards a
      // but not b.
      if (job.whole_units)
        for (size_t j = 0; j + h < l; ++j) sum_a += weights_a[h + j] * g2.block(c, j);
      a += p[seg] * sum_a;
      b += p[seg] * sum_b;
    }
    const auto [got_a, got_b] = MaskPrg::fill_streamed(job, u);
    EXPECT_EQ(got_a, a) << trial;
    EXPECT_EQ(got_b, job.want_b ? b : B128()) << trial;
    if (k == 0) {
      EXPECT_TRUE(got_a.is_zero());
    }
  }
  // The job claims two units but supplies no weights for them, which must throw Abort.
  BlindSumJob bad;
  bad.unit_count = 2;
  bad.units = &g1;
  EXPECT_THROW(MaskPrg::fill_streamed(bad, 0), Abort);
}

}  // namespace
}  // namespace zintra
