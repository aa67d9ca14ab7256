#include "statement/bit_sums.h"

#include <gtest/gtest.h>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "statement/bit_sums_lanes.h"
#include "support/isa_paths.h"
#include "support/pool_sizes.h"
#include "support/random.h"

namespace zintra {
namespace {

using test_support::for_each_isa_path;
using test_support::Rng;

const B128 ONE = B128::one();

std::vector<B128> random_point(Rng& rng, uint64_t n) {
  std::vector<B128> r;
  for (uint64_t i = 0; i < n; ++i) r.push_back(rng.b128());
  return r;
}

// eq(x, r) for every x, by the product formula.
std::vector<B128> full_eq(std::span<const B128> r) {
  std::vector<B128> eq(uint64_t{1} << r.size());
  for (uint64_t x = 0; x < eq.size(); ++x) {
    B128 e = ONE;
    for (size_t i = 0; i < r.size(); ++i) e *= ((x >> i) & 1) ? r[i] : r[i] + ONE;
    eq[x] = e;
  }
  return eq;
}

// (eval, next_eval) of a materialised bit column over 2^n rows (rows past `bits` are 0).
EvalPair brute_force(const std::vector<uint8_t>& bits, const std::vector<B128>& eq) {
  EvalPair p;
  const uint64_t size = eq.size();
  for (uint64_t x = 0; x < bits.size() && x < size; ++x) {
    if (!bits[x]) continue;
    p.eval += eq[x];
    p.next_eval += eq[(x + size - 1) % size];
  }
  return p;
}

// Both forms against the materialised columns, the lane sums on every path.
TEST(RingSwitchBitSumsTest, MatchesMaterialisedBitColumns) {
  Rng rng(3);
  Seed seed{};
  for (auto& b : seed) b = static_cast<uint8_t>(rng());
  const MaskPrg prg(seed);
  struct Case {
    uint64_t n, rows, tweak;
  } cases[] = {{0, 1, 5},   {1, 2, 0},      {4, 16, 9},    {7, 128, 3},
               {7, 101, 3}, {10, 1024, 77}, {12, 3001, 4}, {14, 16384, 8}};
  for (const Case& c : cases) {
    const std::vector<B128> r = random_point(rng, c.n);
    const std::vector<B128> eq = full_eq(r);
    const SplitEqTables tables(r);
    std::vector<std::vector<uint8_t>> bits(128, std::vector<uint8_t>(c.rows));
    for (uint64_t x = 0; x < c.rows; ++x) {
      const B128 v = to_canonical(prg.block(x, c.tweak));
      for (int b = 0; b < 128; ++b) bits[b][x] = ((b < 64 ? v.lo : v.hi) >> (b & 63)) & 1;
    }
    const BitSumTables bit_tables(r);
    test_support::for_each_pool_size([&](size_t threads) {
      const std::vector<EvalPair> got = ring_switch_bit_sums(prg, c.tweak, c.rows, tables);
      ASSERT_EQ(got.size(), 128u);
      for (int b = 0; b < 128; ++b)
        ASSERT_EQ(got[b], brute_force(bits[b], eq))
            << "n " << c.n << " rows " << c.rows << " bit " << b << " threads " << threads;
      for_each_isa_path(bit_lanes_dispatch, [&](IsaPath) {
        const EvalPairs lanes = ring_switch_bit_sums(prg, c.tweak, c.rows, bit_tables);
        ASSERT_EQ(lanes.size(), 128u);
        for (int b = 0; b < 128; ++b)
          ASSERT_EQ(lanes[b], got[b])
              << "n " << c.n << " rows " << c.rows << " bit " << b << " threads " << threads;
      });
    });
    EXPECT_THROW(ring_switch_bit_sums(prg, c.tweak, 2 * eq.size(), bit_tables), Abort);
    if (c.n == 0) {
      // One row: its own predecessor.
      const EvalPairs got = ring_switch_bit_sums(prg, c.tweak, 1, bit_tables);
      for (int b = 0; b < 128; ++b) {
        EXPECT_EQ(got[b].eval, B128(bits[b][0], 0));
        EXPECT_EQ(got[b].next_eval, got[b].eval);
      }
    }
  }
}

// Packed columns of every width with the bit columns they stand for.
struct PackedData {
  std::vector<uint8_t> b8;
  std::vector<uint16_t> b16;
  std::vector<uint32_t> b32;
  std::vector<uint64_t> b64;
  PackedData(Rng& rng, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      b8.push_back(static_cast<uint8_t>(rng()));
      b16.push_back(static_cast<uint16_t>(rng()));
      b32.push_back(static_cast<uint32_t>(rng()));
      b64.push_back(rng());
    }
  }
  PolyVariant bit(ColumnType t, uint64_t b) const {
    switch (t) {
      case ColumnType::B8:
        return PolyVariant::ExpandBit(t, b, b8.data(), b8.size());
      case ColumnType::B16:
        return PolyVariant::ExpandBit(t, b, b16.data(), b16.size());
      case ColumnType::B32:
        return PolyVariant::ExpandBit(t, b, b32.data(), b32.size());
      default:
        return PolyVariant::ExpandBit(t, b, b64.data(), b64.size());
    }
  }
  std::vector<uint8_t> column(ColumnType t, uint64_t b) const {
    std::vector<uint8_t> out;
    for (uint64_t x = 0; x < b8.size(); ++x) {
      switch (t) {
        case ColumnType::B8:
          out.push_back(canonical_bit(b8[x], b));
          break;
        case ColumnType::B16:
          out.push_back(canonical_bit(b16[x], b));
          break;
        case ColumnType::B32:
          out.push_back(canonical_bit(b32[x], b));
          break;
        default:
          out.push_back(canonical_bit(b64[x], b));
      }
    }
    return out;
  }
};

TEST(EvalBitColumnsTest, MatchesMaterialisedBitColumns) {
  Rng rng(8);
  const ColumnType types[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  for (uint64_t n : {0, 3, 6, 9}) {
    const uint64_t rows = uint64_t{1} << n;
    // Full columns, and short ones whose last window still starts inside them.
    for (uint64_t count : {rows, rows > 1 ? rows - 1 : rows}) {
      const PackedData data(rng, count);
      const PackedData other(rng, count);
      const std::vector<B128> r = random_point(rng, n);
      const std::vector<B128> eq = full_eq(r);
      const BitSumTables tables(r);
      std::vector<PolyVariant> sources;
      std::vector<std::vector<uint8_t>> columns;
      std::vector<B128> plain(rows);
      for (auto& v : plain) v = rng.b128();
      for (int i = 0; i < 40; ++i) {
        const ColumnType t = types[rng() % 4];
        const uint64_t b = rng() % column_type_bits(t);
        const PackedData& d = rng() % 4 == 0 ? other : data;
        sources.push_back(d.bit(t, b));
        columns.push_back(d.column(t, b));
        if (i % 13 == 0) {
          sources.push_back(PolyVariant::Values(plain));
          columns.emplace_back();
        }
      }
      test_support::for_each_pool_size([&](size_t threads) {
        for_each_isa_path(bit_lanes_dispatch, [&](IsaPath) {
          const EvalPairs got = eval_bit_columns(sources, tables);
          ASSERT_EQ(got.size(), sources.size());
          for (size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].tag == PolyVariant::TAG_VALUES) {
              EXPECT_EQ(got[i], source_row_sums_job(sources[i], tables.split));
              continue;
            }
            ASSERT_EQ(got[i], brute_force(columns[i], eq))
                << "n " << n << " count " << count << " source " << i << " threads " << threads;
          }
        });
      });
    }
  }
}

TEST(EvalBitColumnsTest, GroupingEdgeCases) {
  Rng rng(2);
  const PackedData data(rng, 32);
  const std::vector<B128> r = random_point(rng, 5);
  const BitSumTables tables(r);
  const std::vector<B128> eq = full_eq(r);
  // Bits 3, 5, 3 of one B16 column, and a lone bit of the B32 column.
  const std::vector<PolyVariant> sources = {
      data.bit(ColumnType::B16, 3), data.bit(ColumnType::B16, 5), data.bit(ColumnType::B16, 3),
      data.bit(ColumnType::B32, 31)};
  const EvalPairs got = eval_bit_columns(sources, tables);
  EXPECT_EQ(got[0], brute_force(data.column(ColumnType::B16, 3), eq));
  EXPECT_EQ(got[1], brute_force(data.column(ColumnType::B16, 5), eq));
  EXPECT_EQ(got[2], got[0]);
  EXPECT_EQ(got[3], brute_force(data.column(ColumnType::B32, 31), eq));
  EXPECT_EQ(got[3], source_row_sums_job(sources[3], tables.split));

  // Bit 16 of a B16 column is not one of its bits: it is left to the generic path, which
  // refuses it.
  const std::vector<PolyVariant> bad = {data.bit(ColumnType::B16, 16), data.bit(ColumnType::B16, 1),
                                        data.bit(ColumnType::B16, 2)};
  EXPECT_THROW(eval_bit_columns(bad, tables), Abort);

  // A row equal to the field's one sets canonical bit 0 only.
  const std::vector<uint8_t> ones(4, 1);
  const std::vector<B128> r2 = random_point(rng, 2);
  const BitSumTables t2(r2);
  const std::vector<PolyVariant> one_bits = {
      PolyVariant::ExpandBit(ColumnType::B8, 0, ones.data(), 4),
      PolyVariant::ExpandBit(ColumnType::B8, 1, ones.data(), 4)};
  const EvalPairs o = eval_bit_columns(one_bits, t2);
  B128 total;
  for (const B128& e : full_eq(r2)) total += e;
  EXPECT_EQ(o[0], (EvalPair{total, total}));
  EXPECT_EQ(o[1], EvalPair{});
}

// (eval, next_eval) of any source over 2^n rows by its values (rows past its length are 0).
EvalPair brute_force_values(const PolyVariant& v, const std::vector<B128>& eq) {
  EvalPair p;
  const uint64_t size = eq.size();
  for (uint64_t x = 0; x < v.len() && x < size; ++x) {
    const B128 a = v.value_at(x);
    p.eval += eq[x] * a;
    p.next_eval += eq[(x + size - 1) % size] * a;
  }
  return p;
}

// A packed column read as a whole and bit by bit, alone, beside its bits or once, gives the pairs
// of its values: one window (n <= 7), several, and runs of windows split over the pool, with
// the column ending inside an octet, a window or well before the last window.
TEST(EvalBitColumnsTest, PackedColumnsMatchTheirValues) {
  Rng rng(12);
  const ColumnType types[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  struct Case {
    uint64_t n, count;
  } cases[] = {{2, 3}, {7, 128}, {7, 77}, {9, 509}, {12, 4096}, {12, 2053}};
  for (const Case& c : cases) {
    const PackedData data(rng, c.count);
    const PackedData other(rng, c.count);
    const PackedData third(rng, c.count);
    const std::vector<B128> r = random_point(rng, c.n);
    const std::vector<B128> eq = full_eq(r);
    const BitSumTables tables(r);
    std::vector<PolyVariant> sources;
    for (const ColumnType t : types) {
      const PolyVariant bit = data.bit(t, rng() % column_type_bits(t));
      const PolyVariant column = PolyVariant::Column(t, bit.data, bit.count);
      const PolyVariant lone = other.bit(t, 0);
      const PolyVariant other_column = PolyVariant::Column(t, lone.data, lone.count);
      sources.insert(sources.end(), {column, bit, data.bit(t, column_type_bits(t) - 1),
                                     other_column, other_column});
      // A column read once, as a whole: by its bits from 512 rows on, else lifted (which
      // reads full columns, or short ones whose last window starts inside them).
      if (c.count >= 128 || c.count == eq.size() || c.n == 2) {
        const PolyVariant third_bit = third.bit(t, 0);
        sources.push_back(PolyVariant::Column(t, third_bit.data, third_bit.count));
      }
      // The next-row form stays with the generic evaluator (which reads full columns only).
      if (c.count == eq.size()) sources.push_back(column.next_row_form());
    }
    test_support::for_each_pool_size([&](size_t threads) {
      const EvalPairs got = eval_bit_columns(sources, tables);
      ASSERT_EQ(got.size(), sources.size());
      for (size_t i = 0; i < sources.size(); ++i)
        ASSERT_EQ(got[i], brute_force_values(sources[i], eq))
            << "n " << c.n << " count " << c.count << " source " << i;
    });
  }
}

// Sources over one buffer read as different types or lengths are different columns, however
// they interleave.
TEST(EvalBitColumnsTest, ColumnsSharingDataStayApart) {
  Rng rng(40);
  std::vector<uint64_t> words(256);
  for (auto& w : words) w = rng();
  const void* d = words.data();
  const std::vector<B128> r = random_point(rng, 9);
  const std::vector<B128> eq = full_eq(r);
  const BitSumTables tables(r);
  std::vector<PolyVariant> sources;
  for (uint64_t b = 0; b < 8; ++b) {
    sources.push_back(PolyVariant::ExpandBit(ColumnType::B8, b, d, 512));
    sources.push_back(PolyVariant::ExpandBit(ColumnType::B16, 2 * b + 1, d, 512));
    sources.push_back(PolyVariant::ExpandBit(ColumnType::B8, 7 - b, d, 300));
    sources.push_back(PolyVariant::ExpandBit(ColumnType::B64, 8 * b + 3, d, 256));
  }
  sources.push_back(PolyVariant::Column(ColumnType::B16, d, 512));
  sources.push_back(PolyVariant::Column(ColumnType::B32, d, 512));
  test_support::for_each_pool_size([&](size_t threads) {
    const EvalPairs got = eval_bit_columns(sources, tables);
    ASSERT_EQ(got.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
      ASSERT_EQ(got[i], brute_force_values(sources[i], eq)) << "source " << i;
  });
}

// Several lists in one call give each list's own pairs, with the sources of one column
// spread over the lists, lone sources, plain values, and empty lists; one window and many.
TEST(EvalBitColumnsTest, ListsMatchTheirOwnCalls) {
  Rng rng(31);
  const ColumnType types[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  for (const uint64_t n : {3, 7, 12}) {
    const uint64_t rows = uint64_t{1} << n;
    const PackedData data(rng, rows);
    const PackedData other(rng, rows - 1);
    const std::vector<B128> r = random_point(rng, n);
    const std::vector<B128> eq = full_eq(r);
    const BitSumTables tables(r);
    std::vector<B128> plain(rows);
    for (auto& v : plain) v = rng.b128();
    std::vector<std::vector<PolyVariant>> lists(4);
    for (int i = 0; i < 90; ++i) {
      const ColumnType t = types[rng() % 4];
      const PackedData& d = rng() % 3 == 0 ? other : data;
      PolyVariant bit = d.bit(t, rng() % column_type_bits(t));
      std::vector<PolyVariant>& list = lists[rng() % 3];  // the last list stays empty
      if (i % 17 == 0) {
        list.push_back(PolyVariant::Values(plain));
      } else if (i % 5 == 0) {
        list.push_back(PolyVariant::Column(t, bit.data, bit.count));
      } else {
        list.push_back(std::move(bit));
      }
    }
    const std::span<const PolyVariant> spans[] = {lists[0], lists[1], lists[2], lists[3]};
    test_support::for_each_pool_size([&](size_t threads) {
      const std::vector<EvalPairs> got = eval_bit_columns(spans, tables);
      ASSERT_EQ(got.size(), 4u);
      for (size_t l = 0; l < 4; ++l) {
        ASSERT_EQ(got[l].size(), lists[l].size());
        EXPECT_EQ(got[l], eval_bit_columns(lists[l], tables)) << "n " << n << " list " << l;
        for (size_t i = 0; i < lists[l].size(); ++i)
          ASSERT_EQ(got[l][i], brute_force_values(lists[l][i], eq))
              << "n " << n << " list " << l << " source " << i;
      }
    });
  }
}

TEST(BitSumAccumulatorTest, MergeAddsTheFirstSlots) {
  BitSumAccumulator a, b;
  for (int i = 0; i < 128; ++i) {
    a.eval[i] = B128(i, 0);
    b.eval[i] = B128(0, i);
    b.next_eval[i] = B128(1, 1);
    b.window_eval[i] = B128(9, 9);
  }
  const BitSumAccumulator m = BitSumAccumulator::merge(a, b, 3);
  EXPECT_EQ(m.eval[2], B128(2, 2));
  EXPECT_EQ(m.next_eval[2], B128(1, 1));
  EXPECT_EQ(m.eval[3], B128(3, 0));
  EXPECT_EQ(m.window_eval[0], B128());
  EXPECT_THROW(BitSumAccumulator::merge(a, b, 129), Abort);
}

}  // namespace
}  // namespace zintra
