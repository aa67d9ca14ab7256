// The constant-time check of the source kernels that read witness columns row by row: every
// source form over column data marked secret, with its results published and compared with
// those of the same call on unmarked data.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/mask_prg.h"
#include "ct/paths_run.h"
#include "ct/secret_marks.h"
#include "field/lift8.h"
#include "multilinear/poly_variant.h"
#include "statement/bit_sums.h"
#include "statement/bit_sums_lanes.h"
#include "support/random.h"

namespace zintra {
namespace {

using ct::for_each_path;
using test_support::Rng;

constexpr ColumnType ALL_TYPES[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                                    ColumnType::B32, ColumnType::B64, ColumnType::B128};

// One column of every type over `rows` rows (and a longer one for strided views), with every
// source form of the source kernels over them; the column data is what the marks cover.
struct SecretColumns {
  explicit SecretColumns(uint64_t rows) : rows(rows) {
    Rng rng(rows);
    for (const ColumnType t : ALL_TYPES) {
      std::vector<uint8_t> bytes(3 * rows * column_type_bytes(t));
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(t == ColumnType::Bit ? rng() & 1 : rng());
      data.push_back(std::move(bytes));
    }
    other_bits = rng.bits(rows);
    for (uint64_t x = 0; x < rows; ++x) gather.push_back(rng.below(rows));
    const std::span<const B128> values(reinterpret_cast<const B128*>(column(ColumnType::B128)),
                                       rows);
    sources.push_back(PolyVariant::Values(values));
    sources.push_back(PolyVariant::ValuesNextRow(values));
    const std::span<const uint8_t> bits(data[0].data(), rows);
    sources.push_back(PolyVariant::BitXor({bits, other_bits}));
    for (const ColumnType t : ALL_TYPES) {
      const void* d = column(t);
      sources.push_back(PolyVariant::Column(t, d, rows));
      sources.push_back(PolyVariant::ColumnNextRow(t, d, rows));
      sources.push_back(PolyVariant::Gathered(t, d, rows, gather));
      sources.push_back(PolyVariant::Strided(t, 1, 3, rows, d, 3 * rows));
      sources.push_back(PolyVariant::Rotated(t, 3, d, rows));
      if (t != ColumnType::Bit && t != ColumnType::B128) {
        sources.push_back(PolyVariant::ExpandBit(t, 2, d, rows));
        sources.push_back(PolyVariant::ExpandBitNextRow(t, 5, d, rows));
      }
    }
  }
  const void* column(ColumnType t) const { return data[static_cast<size_t>(t)].data(); }
  void mark(bool secret) {
    for (std::vector<uint8_t>& d : data)
      secret ? ct::mark_secret(std::span(d)) : ct::mark_published(std::span(d));
    secret ? ct::mark_secret(std::span(other_bits)) : ct::mark_published(std::span(other_bits));
  }

  uint64_t rows;
  std::vector<std::vector<uint8_t>> data;  // by ColumnType code, 3 rows' worth
  std::vector<uint8_t> other_bits;
  std::vector<uint64_t> gather;  // public: the views' shapes are the statement's
  std::vector<PolyVariant> sources;
};

// Scaled runs of every form, a secret scale on secret rows, the run starting inside the
// source and ending at its last row, on every path of the batched lifts.
TEST(ConstantTime, ScaledRanges) {
  SecretColumns c(32);
  Rng rng(9);
  const B128 s = rng.b128();
  const std::vector<B128> start = rng.b128s(29);
  auto runs = [&](B128 scale) {
    std::vector<std::vector<B128>> out;
    for (const PolyVariant& v : c.sources) {
      std::vector<B128> acc = start;
      v.add_scaled_range(scale, 3, acc);
      ct::mark_published(std::span(acc));
      out.push_back(std::move(acc));
    }
    return out;
  };
  const auto plain = runs(s);
  for_each_path(lift8_dispatch, [&](IsaPath) {
    c.mark(true);
    const auto secret = runs(ct::secret_copy(s));
    c.mark(false);
    EXPECT_EQ(secret, plain);
  });
}

// The packed-bit sums over secret columns and a secret blinding generator, on every path of the
// lane sums: every bit of each packed column with the column itself (one pass over the
// column), a column read alone over 128 rows or more, single bits and the other forms (the
// generic evaluation), and the ring blind's 128 bits in both forms; one window of eight rows,
// a few of 128, and 32 windows (a full lane group of B8 columns).
TEST(ConstantTime, PackedBitSums) {
  Rng rng(10);
  Seed seed;
  for (uint8_t& b : seed) b = static_cast<uint8_t>(rng());
  const MaskPrg prg(seed);
  for (const uint64_t n : {3, 9, 12}) {
    SecretColumns c(uint64_t{1} << n);
    std::vector<PolyVariant> sources = c.sources;
    for (const ColumnType t : {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64}) {
      for (uint64_t b = 0; b < column_type_bits(t); ++b)
        sources.push_back(PolyVariant::ExpandBit(t, b, c.column(t), c.rows));
      sources.push_back(PolyVariant::Column(t, c.column(t), c.rows));
      // The same data as another column: read alone.
      sources.push_back(PolyVariant::Column(t, c.column(t), c.rows - 1));
    }
    const std::vector<B128> point = rng.b128s(n);
    const BitSumTables tables(point);
    const SplitEqTables split(point);
    auto sums = [&](const MaskPrg& g) {
      std::vector<EvalPair> out;
      for (const EvalPair& p : eval_bit_columns(sources, tables)) out.push_back(p);
      for (const EvalPair& p : ring_switch_bit_sums(g, 7, c.rows, tables)) out.push_back(p);
      for (const EvalPair& p : ring_switch_bit_sums(g, 7, c.rows - 3, split)) out.push_back(p);
      ct::mark_published(std::span(out));
      return out;
    };
    const std::vector<EvalPair> plain = sums(prg);
    for_each_path(bit_lanes_dispatch, [&](IsaPath) {
      MaskPrg secret_prg = prg;
      ct::mark_secret(&secret_prg, sizeof secret_prg);
      c.mark(true);
      const std::vector<EvalPair> secret = sums(secret_prg);
      c.mark(false);
      EXPECT_EQ(secret, plain) << "n " << n;
    });
  }
}

}  // namespace
}  // namespace zintra
