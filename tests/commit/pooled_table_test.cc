/*
 * Compares encode_pooled_table byte for byte with a plainly written reference encoder, and checks
 * the pieces it rests on: code shapes, cell images, lane packing and the buffer pool. Most
 * encoding tests go through expect_matches_reference, which encodes a random trace twice, once
 * into returned buffers and once through AssemblingSink, and holds both results to the same
 * reference. Random data comes from fixed seeds, so a failure repeats. Two kinds of failure are
 * told apart: a layout that disagrees with its trace or has no code plan returns an error, while
 * an overflowing buffer size or a short lane slice aborts.
 */
#include "commit/pooled_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "field/basis.h"
#include "pcs/code_params.h"
#include "statement/pool_plan.h"
#include "statement/ring_switch_plan.h"
#include "support/expect_abort.h"
#include "support/field_reference.h"
#include "support/pool_sizes.h"
#include "support/pooled_table_reference.h"
#include "support/random.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using test_support::hand_layout;
using test_support::random_trace;
using test_support::Rng;
using test_support::SlotSpec;

// n = 8: support 2, width 16 (rate 1/2). n = 2^15: support 2, width 2^16.
Config rate_half() { return Config{400, 2, 0, 0, false}; }
// Support at least n: support n, width 4n.
Config fallback() { return Config{400, 1000, 0, 0, false}; }

// Lays every segment it is handed back into slot buffers (S N symbols each), counting how
// often each (slot, segment) arrives.
class AssemblingSink final : public CodewordSink {
 public:
  // Sizes everything that segments() indexes, so it has to finish before the first batch arrives;
  // it takes no lock itself. A second call would discard what was gathered so far, and the begins
  // counter shows it.
  void begin(std::span<const ColumnType> slot_types, uint64_t segments,
             uint64_t codeword_len) override {
    ++begins;
    types.assign(slot_types.begin(), slot_types.end());
    segments_ = segments;
    n_ = codeword_len;
    bytes.assign(types.size(), {});
    seen.assign(types.size(), std::vector<int>(segments, 0));
    for (size_t j = 0; j < types.size(); ++j)
      bytes[j].assign(segments * codeword_len * column_type_bytes(types[j]), 0);
  }
  // Turns an interleaved batch into one codeword after another. Symbol c of lane i is read at c *
  // lanes + i and written at (sigma + i) * n_ + c. With lanes = 4, sigma = 2 and n_ = 16, symbol 3
  // of lane 1 moves from index 13 to index 3 * 16 + 3 = 51. Lanes from count up to lanes belong to
  // no segment and are skipped.
  void segments(uint64_t slot, uint64_t sigma, uint64_t count, const uint8_t* symbols,
                uint64_t lanes, uint32_t symbol_bytes) override {
    // Batches may come from several threads, and the counters and buffers are shared. The lock
    // also covers the assertions below, which must hold before anything is indexed. A failed one
    // leaves only this function, so the batch then shows up as a zero in seen.
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_LT(slot, types.size());
    ASSERT_EQ(symbol_bytes, column_type_bytes(types[slot]));
    ASSERT_LE(count, lanes);
    ASSERT_LE(sigma + count, segments_);
    for (uint64_t i = 0; i < count; ++i) {
      ++seen[slot][sigma + i];
      for (uint64_t c = 0; c < n_; ++c)
        std::memcpy(bytes[slot].data() + ((sigma + i) * n_ + c) * symbol_bytes,
                    symbols + (c * lanes + i) * symbol_bytes, symbol_bytes);
    }
  }

  int begins = 0;
  std::vector<ColumnType> types;
  std::vector<std::vector<uint8_t>> bytes;
  // Indexed by slot, then segment. A segment delivered twice would write the same bytes again and
  // go unnoticed in the buffers; the count exposes it.
  std::vector<std::vector<int>> seen;

 private:
  std::mutex mutex_;
  uint64_t segments_ = 0;
  uint64_t n_ = 0;
};

// The buffers, and the segments a sink is handed, equal the reference encoding.
void expect_matches_reference(const ColumnTrace& trace, const Config& config, const Seed& seed,
                              const SlotLayout& layout, bool h_table) {
  // First run: without a sink the pool hands out buffers, and the result returns one for each
  // slot.
  CodewordBufferPool pool;
  auto enc = encode_pooled_table(trace, config, seed, pool, layout, h_table);
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  const ref::RefTable want = ref::encode_pooled_table_ref(trace, config, seed, layout, h_table);
  EXPECT_EQ(enc->segments, want.segments);
  EXPECT_EQ(enc->codeword_len, want.codeword_len);
  ASSERT_EQ(enc->slots.size(), want.slots.size());
  for (size_t j = 0; j < want.slots.size(); ++j) {
    EXPECT_EQ(enc->slots[j].type(), want.slots[j].type) << "slot " << j;
    const auto got = enc->slots[j].bytes();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want.slots[j].bytes) << "slot " << j;
  }

  // Second run: the codewords go to the sink and the result keeps only the shape. The sink is
  // declared before the pool that holds its address, so it outlives that pool.
  AssemblingSink sink;
  CodewordBufferPool streaming(&sink);
  auto streamed = encode_pooled_table(trace, config, seed, streaming, layout, h_table);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_TRUE(streamed->slots.empty());
  EXPECT_EQ(streamed->segments, want.segments);
  EXPECT_EQ(streamed->codeword_len, want.codeword_len);
  // A table without slots must not call begin at all. The size checks here and below stop the test
  // before the loop could index a missing slot.
  ASSERT_EQ(sink.begins, want.slots.empty() ? 0 : 1);
  ASSERT_EQ(sink.types.size(), want.slots.size());
  for (size_t j = 0; j < want.slots.size(); ++j) {
    SCOPED_TRACE("streamed slot " + std::to_string(j));
    EXPECT_EQ(sink.types[j], want.slots[j].type);
    // Exactly one delivery for each segment, in whatever order the batches came.
    EXPECT_EQ(sink.seen[j], std::vector<int>(want.segments, 1));
    EXPECT_EQ(sink.bytes[j], want.slots[j].bytes);
  }
}

TEST(PooledTableTest, CodeShapeOfTheLayout) {
  // t = 5 over b = 3 gives 2^(5 - 3) = 4 segments of 2^3 = 8 message rows.
  const SlotCodeShape tall = SlotCodeShape::of(hand_layout(5, 3, 0, 0, {}), rate_half());
  EXPECT_EQ(tall.segments, 4u);
  EXPECT_EQ(tall.message_rows, 8u);
  EXPECT_EQ(tall.support_size, 2u);
  EXPECT_EQ(tall.codeword_len, 16u);
  // With t below b the 2 table rows do not fill the 8 slot rows; the count stays at one segment.
  // The support of 8 then gives the width 4 * 8 = 32.
  const SlotCodeShape short_table = SlotCodeShape::of(hand_layout(1, 3, 0, 0, {}), fallback());
  EXPECT_EQ(short_table.segments, 1u);
  EXPECT_EQ(short_table.support_size, 8u);
  EXPECT_EQ(short_table.codeword_len, 32u);
}

TEST(PooledTableTest, CellImagesAreTheDefiningConstants) {
  const uint32_t bit_rows[8] = {0x00000001, 0x40a46afa, 0xc4652dfc, 0x7ecda763,
                                0x9c8bad52, 0x3ea34653, 0x049aaa6a, 0x4c7d73fb};
  const uint32_t b8_rows[8] = {0x00000001, 0xa2e260ca, 0x621de75d, 0xaef1f201,
                               0xb221b23e, 0x1493f355, 0x088938a1, 0x3ea34653};
  // Canonical forms of x^i in B16; their images are these through the canonical map.
  const uint16_t b16_canonical[16] = {0x0001, 0x112a, 0x1a45, 0x510b, 0x5faf, 0x0c28,
                                      0xb194, 0x148c, 0xe51c, 0xf7cf, 0x50c2, 0x896a,
                                      0xec15, 0x9608, 0x0bb1, 0xdadd};
  // The map is linear over GF(2), so its values on single bits fix it for every input. Bit is
  // tried on all eight bits of a byte, not just on 0 and 1.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(to_codeword_field(ColumnType::Bit, 1u << i), bit_rows[i]) << i;
    EXPECT_EQ(to_codeword_field(ColumnType::B8, 1u << i), b8_rows[i]) << i;
    // Holding the reference to the same constants keeps an error shared by library and reference
    // from passing the tests that only compare the two.
    EXPECT_EQ(ref::cell_image_ref(ColumnType::B8, 1u << i), b8_rows[i]) << i;
  }
  const auto& c2i = ref::tables().canonical_to_internal_w[2];
  for (int i = 0; i < 16; ++i) {
    const uint32_t via_canonical =
        static_cast<uint32_t>(ref::apply_rows_ref(c2i.data(), 32, b16_canonical[i]));
    EXPECT_EQ(to_codeword_field(ColumnType::B16, 1u << i), via_canonical) << i;
    EXPECT_EQ(ref::cell_image_ref(ColumnType::B16, 1u << i), via_canonical) << i;
  }
  EXPECT_EQ(to_codeword_field(ColumnType::Bit, 1), 1u);
  // B32 cells are already codeword symbols and pass through unchanged.
  EXPECT_EQ(to_codeword_field(ColumnType::B32, 0xdeadbeef), 0xdeadbeefu);
  // Linear: the image of a sum is the sum of the images, and the bulk form agrees.
  Rng rng(7);
  const std::vector<uint16_t> cells = rng.words<uint16_t>(64);
  std::vector<uint32_t> bulk(cells.size());
  // The input is raw bytes, but the length counts cells: 64 here, not 128.
  to_codeword_field(ColumnType::B16, reinterpret_cast<const uint8_t*>(cells.data()), cells.size(),
                    bulk.data());
  for (size_t k = 0; k < cells.size(); ++k)
    EXPECT_EQ(bulk[k], ref::cell_image_ref(ColumnType::B16, cells[k])) << k;
  EXPECT_ABORT(to_codeword_field(ColumnType::B64, 1), "to_codeword_field: the type has no GF(2^32) image");
}

struct EncodeCase {
  std::string name;
  // Base-two logarithms: the trace has 2^t rows and a slot segment has 2^b.
  uint64_t t, b;
  std::vector<ColumnType> columns;
  uint64_t blinds;
  // Members are numbered across the table: trace columns first, then blinds. With two columns and
  // two blinds, {2, 3} names both blinds.
  std::vector<SlotSpec> slots;
  Config config;
  // Nonzero makes the case an h table: its layout is then built with zero columns and no listed
  // slots, though the trace still has its columns.
  uint64_t h_units = 0;
};

TEST(PooledTableTest, EncodingEqualsTheReference) {
  using CT = ColumnType;
  const std::vector<EncodeCase> cases = {
      // t = b - 2: member 0 fills rows 0..1, members 1 and 2 the next rows, the last quarter 0.
      {"three stacked members", 1, 3, {CT::B32, CT::B16, CT::Bit, CT::B64, CT::B128, CT::B128}, 0,
       {{CT::B32, {0, 1, 2}}, {CT::B64, {3}}, {CT::B128, {4, 5}}}, rate_half()},
      // t = b + 1: two segments per slot, segment 1's support at counters s .. 2s - 1.
      {"two segments", 4, 3, {CT::B8, CT::B64, CT::B128}, 0,
       {{CT::B32, {0}}, {CT::B64, {1}}, {CT::B128, {2}}}, rate_half()},
      {"fallback shape", 3, 3, {CT::Bit, CT::B8, CT::B64, CT::B128}, 0,
       {{CT::B32, {0, 1}}, {CT::B64, {2}}, {CT::B128, {3}}}, fallback()},
      // Blind members after the trace columns take tweak index - columns + slot count.
      {"whole and ring blinds", 2, 3, {CT::B32, CT::B128}, 2,
       {{CT::B32, {0}}, {CT::B128, {1}}, {CT::B128, {2, 3}}}, rate_half()},
      {"tall blinds", 5, 3, {CT::B16}, 1, {{CT::B32, {0}}, {CT::B128, {1}}}, rate_half()},
      {"members past the slot rows", 2, 3, {CT::B32, CT::B32, CT::B32}, 0,
       {{CT::B32, {2}}, {CT::B32, {1, 0}}}, rate_half()},
      {"h table", 2, 3, {CT::B128, CT::B128, CT::B128}, 0, {}, rate_half(), 3},
      {"h table of two segments", 4, 3, {CT::B128, CT::B128}, 0, {}, rate_half(), 2},
  };
  Rng rng(11);
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnTrace trace = random_trace(c.t, c.columns, rng);
    const SlotLayout layout = hand_layout(c.t, c.b, c.h_units ? 0 : c.columns.size(), c.blinds,
                                          c.slots, c.h_units);
    expect_matches_reference(trace, c.config, test_support::seed_of(3), layout, c.h_units != 0);
  }
}

TEST(PooledTableTest, SegmentCountsPerField) {
  // S = 1 (the lone in-place segment), 2 (segments short of a B32 or B128 lane group, each
  // alone), 4 and 8.
  Rng rng(12);
  for (uint64_t log_s = 0; log_s <= 3; ++log_s) {
    SCOPED_TRACE("S = " + std::to_string(1u << log_s));
    // For example log_s = 2 gives t = 5: 32 rows, cut into 4 segments of 8.
    const uint64_t b = 3, t = b + log_s;
    const ColumnTrace trace = random_trace(t, {ColumnType::B32, ColumnType::B64, ColumnType::B128}, rng);
    const SlotLayout layout = hand_layout(
        t, b, 3, 1,
        {{ColumnType::B32, {0}}, {ColumnType::B64, {1}}, {ColumnType::B128, {2}},
         {ColumnType::B128, {3}}});
    expect_matches_reference(trace, rate_half(), test_support::seed_of(4), layout, false);
  }
}

TEST(PooledTableTest, PlannedLayoutOfEveryColumnType) {
  using CT = ColumnType;
  const std::vector<CT> types = {CT::Bit, CT::B8, CT::B16, CT::B32, CT::B64, CT::B128, CT::B32};
  const RingSwitchPlan plan = RingSwitchPlan::build(types, nullptr, 1, 0).value();
  Rng rng(13);
  // Below, at and above b = 3: 2, 8 and 16 rows, hence 1, 1 and 2 segments.
  for (const uint64_t t : {1u, 3u, 4u}) {
    SCOPED_TRACE("t = " + std::to_string(t));
    const SlotLayout layout = SlotLayout::create(plan, t, 3);
    const ColumnTrace trace = random_trace(t, types, rng);
    expect_matches_reference(trace, rate_half(), test_support::seed_of(5), layout, false);
  }
}

TEST(PooledTableTest, IdenticalForEveryPoolSize) {
  // Sizes at which the transforms take their parallel forms: interleaved groups of 2^16 cells
  // (B32, B64, B128) and a single B32 codeword of 2^18 symbols.
  Rng rng(14);
  const ColumnTrace tall =
      random_trace(16, {ColumnType::B16, ColumnType::B64, ColumnType::B128}, rng);
  // Two segments of 2^15 rows, each encoded to 2^16 symbols. Member 3 is the blind and shares the
  // B128 slot with column 2.
  const SlotLayout tall_layout = hand_layout(
      16, 15, 3, 1,
      {{ColumnType::B32, {0}}, {ColumnType::B64, {1}}, {ColumnType::B128, {2, 3}}});
  const ColumnTrace wide = random_trace(17, {ColumnType::B32}, rng);
  const SlotLayout wide_layout = hand_layout(17, 17, 1, 0, {{ColumnType::B32, {0}}});
  std::vector<std::vector<uint8_t>> first;
  test_support::for_each_pool_size([&](size_t threads) {
    std::vector<std::vector<uint8_t>> got;
    CodewordBufferPool pool;
    for (auto [trace, layout] : {std::pair{&tall, &tall_layout}, std::pair{&wide, &wide_layout}}) {
      auto enc = encode_pooled_table(*trace, rate_half(), test_support::seed_of(6), pool, *layout, false);
      ASSERT_TRUE(enc.ok());
      // The bytes are copied out because enc, and its buffers with it, ends with this iteration.
      for (const CodewordBuffer& b : enc->slots) got.emplace_back(b.bytes().begin(), b.bytes().end());
    }
    // The first pool size sets the baseline, and each later one must reproduce it exactly.
    if (first.empty()) {
      first = got;
    } else {
      EXPECT_EQ(got, first);
    }
  });
  // Three tall slots and one wide slot. An assertion inside the lambda leaves only the lambda, so
  // this also catches a baseline that was never filled.
  ASSERT_EQ(first.size(), 4u);
}

TEST(PooledTableTest, BadInput) {
  using CT = ColumnType;
  Rng rng(15);
  struct Case {
    std::string name;
    // Kept apart from the height inside layout so that the two can disagree, as 2 and 3 do in the
    // first case.
    uint64_t trace_t;
    std::vector<CT> columns;
    SlotLayout layout;
    Config config;
    std::string text;
  };
  // Each case breaks one condition. Narrow columns encode in a B32 slot, so a B16 slot is refused
  // even for a B16 member; B64 does not fit in B32, and B32 is not lifted into B128. In the column
  // count case member 1 has no column, yet the count is what gets reported.
  const std::vector<Case> cases = {
      {"height", 2, {CT::B32}, hand_layout(3, 3, 1, 0, {{CT::B32, {0}}}), rate_half(),
       "slot layout was derived for a different table height"},
      {"column count", 3, {CT::B32}, hand_layout(3, 3, 2, 0, {{CT::B32, {0, 1}}}), rate_half(),
       "slot layout column count disagrees with the trace"},
      {"B16 slot", 3, {CT::B16}, hand_layout(3, 3, 1, 0, {{CT::B16, {0}}}), rate_half(),
       "slot member does not encode in the slot's RS field"},
      {"B64 in B32", 3, {CT::B32, CT::B64}, hand_layout(3, 3, 2, 0, {{CT::B32, {0}}, {CT::B32, {1}}}),
       rate_half(), "slot member does not encode in the slot's RS field"},
      {"blind in B32", 3, {CT::B32}, hand_layout(3, 3, 1, 1, {{CT::B32, {0, 1}}}), rate_half(),
       "slot member does not encode in the slot's RS field"},
      {"B32 in B128", 3, {CT::B32}, hand_layout(3, 3, 1, 0, {{CT::B128, {0}}}), rate_half(),
       "slot member does not encode in the slot's RS field"},
      // A width of 2^41 has no plan; the error passes through.
      {"plan", 0, {CT::B32}, hand_layout(0, 40, 1, 0, {{CT::B32, {0}}}), rate_half(),
       "codeword width has no Cantor basis in the field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnTrace trace = random_trace(c.trace_t, c.columns, rng);
    CodewordBufferPool pool;
    auto enc = encode_pooled_table(trace, c.config, test_support::seed_of(1), pool, c.layout, false);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error(), ProverError::invariant_violation(c.text));
  }
  // A table without slots builds no plan: the same unplannable width is no error.
  const ColumnTrace empty = random_trace(0, {}, rng);
  CodewordBufferPool pool;
  // The shape is still worked out from the layout: one segment, and 2^40 rows at rate 1/2 give
  // 2^41 symbols.
  auto enc = encode_pooled_table(empty, rate_half(), test_support::seed_of(1), pool, hand_layout(0, 40, 0, 0, {}),
                                 false);
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(enc->slots.empty());
  EXPECT_EQ(enc->segments, 1u);
  EXPECT_EQ(enc->codeword_len, uint64_t{1} << 41);
}

TEST(PooledTableTest, ColumnFreeTallestTableAbortsOnItsBufferSize) {
  // 2^63 rows, no columns, zero knowledge: one blind slot of S N = 2^64 symbols.
  const Config config{256, 300, 100, 0, true};
  const RingSwitchPlan plan = RingSwitchPlan::build({}, nullptr, 1, 0).value();
  // Holds a pointer to plan, which therefore has to stay alive while the pool is planned.
  const PoolTable table{&plan, 63};
  const PoolPlan pool_plan = plan_pool(std::span(&table, 1), 128, config);
  const SlotLayout& layout = pool_plan.layouts[0];
  const SlotCodeShape shape = SlotCodeShape::of(layout, config);
  ASSERT_EQ(layout.slot_count(), 1u);
  // Both factors are powers of two, so counting trailing zeros gives their logarithms. The product
  // itself cannot be tested: 2^64 wraps to 0 in 64 bits.
  EXPECT_EQ(__builtin_ctzll(shape.segments) + __builtin_ctzll(shape.codeword_len), 64);
  const ColumnTrace trace = ColumnTrace::create(63).value();
  CodewordBufferPool pool;
  EXPECT_ABORT((void)encode_pooled_table(trace, config, test_support::seed_of(2), pool, layout, false),
               "codeword buffer size overflows");
}

TEST(PooledTableTest, LanePacking) {
  // Four B32 values fill a lane vector and survive the round trip; a slice one short must abort
  // instead of being read past its end.
  const std::vector<B32> four = {1, 2, 3, 4};
  const LaneVector<B32> v = pack_lanes<B32>(four);
  std::vector<B32> back(4);
  unpack_lanes<B32>(v, back);
  EXPECT_EQ(back, four);
  EXPECT_ABORT(pack_lanes<B32>(std::span(four).first(3)), "PackableField::pack: input slice too short");
  const std::vector<B64> two = {5, 6};
  EXPECT_ABORT(pack_lanes<B64>(std::span(two).first(1)), "PackableField::pack: input slice too short");
  // Unpacking has the same rule on the output side: three elements are too few for a B128 lane
  // vector.
  std::vector<B128> short_out(3);
  EXPECT_ABORT(unpack_lanes<B128>(LaneVector<B128>{}, short_out),
               "PackableField::unpack: output slice too short");
}

TEST(PooledTableTest, BufferPoolReusesAndWipesItsStorage) {
  // Declared outside the block below, so it is still watching when the pool in there is destroyed.
  test_support::WipeWatch watch;
  uintptr_t first = 0;
  {
    CodewordBufferPool pool;
    std::vector<CodewordBuffer> bufs;
    bufs.push_back(pool.alloc_codeword_buffer(ColumnType::B64, 64));
    // A nonzero pattern, so that storage left unwiped could be told from wiped storage.
    for (B64& x : bufs[0].symbols<B64>()) x = 0x1234;
    // Kept as a number because the storage is gone by the time the last check uses it.
    first = test_support::address(bufs[0].bytes().data());
    // Moving the buffers in returns their storage to the free list of their symbol type; the B32
    // list stays empty.
    pool.bucket_by_width(std::move(bufs));
    EXPECT_EQ(pool.free_count(ColumnType::B64), 1u);
    EXPECT_EQ(pool.free_count(ColumnType::B32), 0u);
    // The next buffer of the type takes the same storage.
    CodewordBuffer again = pool.alloc_codeword_buffer(ColumnType::B64, 32);
    // A request for 32 symbols is served from the 64-symbol storage, and len() reports the
    // request, not the capacity.
    EXPECT_EQ(test_support::address(again.bytes().data()), first);
    EXPECT_EQ(again.len(), 32u);
    EXPECT_EQ(pool.free_count(ColumnType::B64), 0u);
  }
  // All 64 * 8 = 512 bytes must be wiped, although the last buffer used only the first 256.
  EXPECT_TRUE(watch.saw_zeroed(first, 64 * 8));
  CodewordBufferPool pool;
  // The symbol count fits in 64 bits, but 2^60 symbols of 16 bytes make 2^64 bytes, so the check
  // has to cover the byte size.
  EXPECT_ABORT((void)pool.alloc_codeword_buffer(ColumnType::B128, uint64_t{1} << 60),
               "codeword buffer size overflows");
}

}  // namespace
}  // namespace zintra
