// The constant-time check: the paths the library keeps constant-time run on inputs whose
// secret bytes are marked undefined (secret_marks.h), every instruction path that valgrind runs
// forced in turn. Run under memcheck (tests/ct/run_under_valgrind.sh, from ctest), any branch or
// memory address that depends on a secret is an error and fails the run; the results, published
// after each call, must equal those of the same call on unmarked inputs. Natively the marks do
// nothing and only the equalities are checked.
//
// ConstantTime.DISABLED_LeakyLookupsAreCaught is the check's own check: a table lookup at a
// secret index, a store at one, a branch on a secret and the byte-indexed lift tables ring
// switching used before; the ctest runs it and requires memcheck to report it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/aes.h"
#include "crypto/mask_prg.h"
#include "ct/paths_run.h"
#include "ct/secret_marks.h"
#include "field/basis.h"
#include "field/basis_batch.h"
#include "field/canonical.h"
#include "field/clmul.h"
#include "field/lift8.h"
#include "field/subfield.h"
#include "field/weighted_lift.h"
#include "reduction/claim_mask.h"
#include "reduction/pad_commitment.h"
#include "reduction/ring_switch.h"
#include "reduction/ring_table.h"
#include "support/field_reference.h"
#include "support/random.h"

namespace zintra {
namespace {

using ct::for_each_path;
using test_support::Rng;

// f on the inputs, and on secret copies of them: the second result, published, is the first.
template <class F, class... A>
void expect_same_on_secrets(F f, const A&... a) {
  const auto plain = f(a...);
  const auto secret = ct::published(f(ct::secret_copy(a)...));
  EXPECT_EQ(secret, plain);
}

// Random values with the extremes first.
std::vector<B128> operands(Rng& rng, size_t n) {
  std::vector<B128> v = {B128::zero(), B128(~0ull, ~0ull), B128::one()};
  while (v.size() < n) v.push_back(rng.b128());
  return v;
}

TEST(ConstantTime, BasisMaps) {
  Rng rng(1);
  for (const B128 v : operands(rng, 8)) {
    expect_same_on_secrets([](B128 x) { return to_internal(x); }, v);
    expect_same_on_secrets([](B128 x) { return to_canonical(x); }, v);
    expect_same_on_secrets([](uint8_t x) { return apply_basis_rows(INTERNAL_TO_CANONICAL_8, x); },
                           static_cast<uint8_t>(v.lo));
    expect_same_on_secrets([](uint16_t x) { return apply_basis_rows(INTERNAL_TO_CANONICAL_16, x); },
                           static_cast<uint16_t>(v.lo));
    expect_same_on_secrets([](uint32_t x) { return apply_basis_rows(CANONICAL_TO_INTERNAL_32, x); },
                           static_cast<uint32_t>(v.lo));
    expect_same_on_secrets([](uint64_t x) { return apply_basis_rows(INTERNAL_TO_CANONICAL_64, x); },
                           v.hi);
    for (unsigned k : {0u, 5u}) {
      expect_same_on_secrets([k](uint8_t x) { return canonical_bit(x, k); },
                             static_cast<uint8_t>(v.lo));
      expect_same_on_secrets([k](uint32_t x) { return canonical_bit(x, 3 * k); },
                             static_cast<uint32_t>(v.lo));
      expect_same_on_secrets([k](uint64_t x) { return canonical_bit(x, 11 * k); }, v.hi);
    }
  }
  const std::vector<B128> values = operands(rng, 45);
  for_each_path(canonical_batch_dispatch, [&](IsaPath) {
    std::vector<B128> plain(values.size()), secret(values.size());
    to_canonical_batch(values, plain);
    std::vector<B128> in = values;
    ct::mark_secret(std::span(in));
    to_canonical_batch(in, secret);
    ct::mark_published(std::span(secret));
    EXPECT_EQ(secret, plain);
  });
}

TEST(ConstantTime, CanonicalArithmetic) {
  Rng rng(2);
  const std::vector<B128> a = operands(rng, 6), b = operands(rng, 6);
  for_each_path(clmul_dispatch, [&](IsaPath) {
    for (size_t i = 0; i < a.size(); ++i) {
      const B128 x = a[i], y = b[(i + 1) % b.size()];
      expect_same_on_secrets([](B128 p, B128 q) { return mul_canonical(p, q); }, x, y);
      expect_same_on_secrets([](B128 p) { return inv_canonical(p); }, x);
      expect_same_on_secrets([](B128 p) { return inv(p); }, x);
      expect_same_on_secrets([](B128 p, B128 q) { return p * q; }, x, y);
      expect_same_on_secrets([](B128 p) { return square(p); }, x);
      expect_same_on_secrets([](uint64_t p) { return inv_canonical_b64(p); }, x.hi);
      expect_same_on_secrets([](uint32_t p) { return inv_canonical_b32(p); },
                             static_cast<uint32_t>(x.lo));
      expect_same_on_secrets([](uint16_t p) { return inv_canonical_b16(p); },
                             static_cast<uint16_t>(x.lo));
      expect_same_on_secrets([](uint32_t p, uint32_t q) { return mul_canonical_b32(p, q); },
                             static_cast<uint32_t>(x.lo), static_cast<uint32_t>(y.hi));
      expect_same_on_secrets([](uint8_t p, uint8_t q) { return mul_b8(p, q); },
                             static_cast<uint8_t>(x.lo), static_cast<uint8_t>(y.lo));
      expect_same_on_secrets([](uint16_t p, uint16_t q) { return mul_b16(p, q); },
                             static_cast<uint16_t>(x.lo), static_cast<uint16_t>(y.lo));
      expect_same_on_secrets([](uint32_t p, uint32_t q) { return mul_b32(p, q); },
                             static_cast<uint32_t>(x.lo), static_cast<uint32_t>(y.lo));
      expect_same_on_secrets([](uint64_t p, uint64_t q) { return mul_b64(p, q); }, x.lo, y.hi);
    }
  });
}

// The eight lifts of lift8 at `elements`, as an array that compares.
template <class E>
std::array<B128, 8> lift_eight(const std::array<E, 8>& elements) {
  std::array<B128, 8> out;
  lift8_of<E>(lift8_dispatch.ops())(elements.data(), out.data());
  return out;
}

template <class E>
std::array<E, 8> elements_of(Rng& rng) {
  std::array<E, 8> e;
  for (E& x : e) x = static_cast<E>(rng.next());
  return e;
}

TEST(ConstantTime, FieldLifts) {
  Rng rng(3);
  for (const B128 v : operands(rng, 8)) {
    expect_same_on_secrets([](uint8_t x) { return lift_bit(x & 1); }, static_cast<uint8_t>(v.lo));
    expect_same_on_secrets([](uint8_t x) { return lift_b8(x); }, static_cast<uint8_t>(v.lo));
    expect_same_on_secrets([](uint16_t x) { return lift_b16(x); }, static_cast<uint16_t>(v.lo));
    expect_same_on_secrets([](uint32_t x) { return lift_b32(x); }, static_cast<uint32_t>(v.lo));
    expect_same_on_secrets([](uint64_t x) { return lift_b64(x); }, v.hi);
  }
  for_each_path(lift8_dispatch, [&](IsaPath) {
    expect_same_on_secrets(lift_eight<uint8_t>, elements_of<uint8_t>(rng));
    expect_same_on_secrets(lift_eight<uint16_t>, elements_of<uint16_t>(rng));
    expect_same_on_secrets(lift_eight<uint32_t>, elements_of<uint32_t>(rng));
    expect_same_on_secrets(lift_eight<uint64_t>, elements_of<uint64_t>(rng));
  });
  // Weighted lifts of three columns over 37 rows: a vector block and a remainder.
  constexpr size_t ROWS = 37, UNITS = 3;
  for (const ColumnType type :
       {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64}) {
    const unsigned bytes = static_cast<unsigned>(column_type_bytes(type));
    std::vector<std::vector<uint8_t>> data(UNITS, std::vector<uint8_t>(ROWS * bytes));
    std::vector<WeightedLift> lifts;
    for (auto& column : data) {
      for (uint8_t& x : column) x = static_cast<uint8_t>(rng.next());
      lifts.emplace_back(type, rng.b128());
    }
    const std::vector<const WeightedLift*> lift_of = {&lifts[0], &lifts[1], &lifts[2]};
    const std::vector<const void*> columns = {data[0].data(), data[1].data(), data[2].data()};
    const std::vector<B128> start = rng.b128s(ROWS);
    for_each_path(weighted_lift_dispatch, [&](IsaPath) {
      std::vector<B128> plain = start;
      add_weighted_lifts(bytes, columns, lift_of, ROWS, plain.data());
      std::vector<B128> secret = start;
      for (const auto& column : data) ct::mark_secret(std::span(column));
      add_weighted_lifts(bytes, columns, lift_of, ROWS, secret.data());
      for (const auto& column : data) ct::mark_published(std::span(column));
      ct::mark_published(std::span(secret));
      EXPECT_EQ(secret, plain);
    });
  }
}

// A blinding generator keyed by `seed` and what it makes: blocks one at a time and eight at a
// time, parallel blinds, support cells, the block views and the streamed blind sums.
struct GeneratorOutputs {
  B128 block;
  std::array<B128, 9> filled;
  std::vector<B128> blinds;
  std::array<B128, 5> cells;
  std::array<B128, 3> views;
  std::pair<B128, B128> sums;
  bool operator==(const GeneratorOutputs&) const = default;
};

GeneratorOutputs generate(const Seed& seed, const Seed& whole_seed) {
  const MaskPrg prg(seed), whole(whole_seed);
  GeneratorOutputs out;
  out.block = prg.block(7, 3);
  prg.fill(2, ~0ull - 3, out.filled);  // counters wrap
  out.blinds = draw_blinds(prg, 20, 4);
  support_cells(prg, ColumnType::B64, 1, 2, out.cells);
  const B128 b = prg.block(1, 1);
  out.views = {block_view(b, ColumnType::B32), block_view(b, ColumnType::B64),
               block_view(b, ColumnType::B128)};
  const B128 segment_weights[2] = {B128(3, 1), B128(5, 7)};
  const B128 weights_a[4] = {B128(1, 2), B128::zero(), B128(9, 9), B128(4, 4)};
  const B128 weights_b[2] = {B128(6, 0), B128(0, 8)};
  const ColumnType types[2] = {ColumnType::Bit, ColumnType::B64};
  const BlindSumJob job{segment_weights, 5, 2, weights_a, weights_b, types, true, &prg, &whole};
  out.sums = MaskPrg::fill_streamed(job, 3);
  return out;
}

TEST(ConstantTime, BlindingGenerator) {
  Rng rng(4);
  Seed seed, whole;
  for (uint8_t& x : seed) x = static_cast<uint8_t>(rng.next());
  for (uint8_t& x : whole) x = static_cast<uint8_t>(rng.next());
  for_each_path(aes_dispatch, [&](IsaPath) {
    const GeneratorOutputs plain = generate(seed, whole);
    GeneratorOutputs secret = generate(ct::secret_copy(seed), ct::secret_copy(whole));
    ct::mark_published(&secret.block, sizeof secret.block);
    ct::mark_published(std::span(secret.filled));
    ct::mark_published(std::span(secret.blinds));
    ct::mark_published(std::span(secret.cells));
    ct::mark_published(std::span(secret.views));
    ct::mark_published(&secret.sums, sizeof secret.sums);
    EXPECT_EQ(secret, plain);
  });
  const auto seeds = [](const Seed& s) {
    const SeedList list = derive_chiplet_seeds(s, 2);
    return std::vector<Seed>(list.begin(), list.end());
  };
  const std::vector<Seed> plain = seeds(seed);
  std::vector<Seed> secret = seeds(ct::secret_copy(seed));
  ct::mark_published(std::span(secret));
  EXPECT_EQ(secret, plain);
}

// Every width packed and whole, a B128 column, blind streams, the ring blind and h columns; a
// table of 32 rows (one AVX2 block, two NEON blocks) in a pool of 64.
TEST(ConstantTime, RingSwitchLifts) {
  const std::vector<test_support::RingColumnSpec> specs = {
      {ColumnType::B32, false}, {ColumnType::B8, true},   {ColumnType::B128, false},
      {ColumnType::B16, true},  {ColumnType::B32, true},  {ColumnType::B64, true},
      {ColumnType::B64, false}, {ColumnType::B16, false}, {ColumnType::B8, false}};
  test_support::RingTable tab = test_support::make_ring_table(specs, 5, 6, 1, 2, 9);
  Rng rng(5);
  const test_support::Challenges ch = test_support::draw(rng, 1);
  auto columns = [](const RingSwitchTables& r) {
    std::vector<B128> v(r.whole_column.begin(), r.whole_column.end());
    v.insert(v.end(), r.packed_column.begin(), r.packed_column.end());
    return v;
  };
  const std::vector<B128> plain =
      columns(ring_switch(tab.input(), tab.layout, ch.eta, ch.rho, ch.rmix).value());
  for (auto& column : tab.columns) ct::mark_secret(std::span(column));
  for (auto& h : tab.h_values) ct::mark_secret(std::span(h));
  ct::mark_secret(tab.prg.get(), sizeof(MaskPrg));
  ct::mark_secret(tab.h_prg.get(), sizeof(MaskPrg));
  for_each_path(weighted_lift_dispatch, [&](IsaPath) {
    auto out = ring_switch(tab.input(), tab.layout, ch.eta, ch.rho, ch.rmix);
    ASSERT_TRUE(out.ok());
    std::vector<B128> secret = columns(*out);
    ct::mark_published(std::span(secret));
    EXPECT_EQ(secret, plain);
  });
}

Seed pad_seed(uint8_t k) {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(k * 31 + i);
  return s;
}

TEST(ConstantTime, PadDerivationAndMasking) {
  Transcript transcript;
  transcript.absorb_raw(std::string_view("trace"));
  const Seed seed = pad_seed(1);
  expect_same_on_secrets([&](const Seed& s) { return *derive_pad_seed(s, transcript, "otp_pad"); },
                         seed);
  auto entries = [](const OneTimePad& pad) {
    return std::vector<B128>(pad.entries.begin(), pad.entries.end());
  };
  const std::vector<B128> plain_entries = entries(expand_pad(seed, 300));
  std::vector<B128> secret_entries = entries(expand_pad(ct::secret_copy(seed), 300));
  ct::mark_published(std::span(secret_entries));
  EXPECT_EQ(secret_entries, plain_entries);

  // Claims and pad both secret; the masked values are what the proof publishes.
  Rng rng(6);
  std::vector<NamedValue> claims;
  for (int i = 0; i < 5; ++i) claims.push_back({"bus" + std::to_string(i), rng.b128()});
  OneTimePad pad = expand_pad(seed, 8);
  auto masked_values = [&](std::vector<NamedValue> in, OneTimePad p) {
    const std::vector<NamedValue> masked = mask_claimed_values(in, &p).value();
    std::vector<B128> out;
    for (const NamedValue& v : masked) out.push_back(v.value);
    return out;
  };
  const std::vector<B128> plain_masked = masked_values(claims, pad);
  for (NamedValue& c : claims) ct::mark_secret(&c.value, sizeof c.value);
  ct::mark_secret(std::span(pad.entries));
  std::vector<B128> secret_masked = masked_values(claims, pad);
  ct::mark_published(std::span(secret_masked));
  EXPECT_EQ(secret_masked, plain_masked);

  // The committed pad: derived, laid out, encoded and hashed from the secret working seed.
  const std::vector<MaskingSite> sites = {{3, 2, 2, 1, 1, 0, false}};
  const Config config{8, 16, 0, 4, true};
  auto commit = [&](const Seed& s) {
    Transcript t = transcript;
    auto c = commit_pads(sites, 3, t, config, s, {});
    std::pair<std::vector<B128>, Digest> out = {entries(c.value()->pads), c.value()->oracle.root()};
    ct::mark_published(std::span(out.first));
    ct::mark_published(std::span(out.second));
    return out;
  };
  expect_same_on_secrets(commit, seed);
}

}  // namespace
}  // namespace zintra
