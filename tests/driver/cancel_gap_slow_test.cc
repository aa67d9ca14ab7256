// How long a cancel request can wait, in units of work: whole prove calls over tables of 2^20
// rows on one thread, their polls watched by the CancelCountdown hook, which meters the work the
// passes count (entries of a table pass, products, generator blocks) between two polls. A pass
// that polls once per table instead of per part of it shows up as a run of millions of units;
// polled passes keep every run to one part, however tall the table. The proofs, made through
// passes cut into parts at these heights, verify.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"
#include "driver/prove_bundle.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/bundle_builder.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

using test::BundleDesc;
using test::TraceColumnDesc;
using test::TraceDesc;

constexpr uint64_t ROWS = uint64_t{1} << 20;
// The longest run of work allowed between two polls: an eighth of one pass over the table (a
// chunk of a packed-bit fold reads 128 entries for each of its 1024 rows).
constexpr uint64_t MAX_GAP = ROWS / 8;
// A proof of such a table counts at least this much work: every phase that walks its rows.
constexpr uint64_t MIN_WORK = 8 * ROWS;

BundleDesc with_zero_knowledge(BundleDesc d) {
  d.config = test::ConfigDesc{.num_queries = 64,
                              .ldt_support_size = 300,
                              .min_security_bits = 0,
                              .outer_queries = 16,
                              .zero_knowledge = 1};
  return d;
}

// Four B32 columns, the last zero, and a B8 column claimed bit by bit (the ring transparent
// table's path): the B32 zero column's product with the first, a chain of 64 sums of the two
// others (each the one before added to itself) and the bits' x (x + 1) vanish on every row.
BundleDesc chain_table() {
  BundleDesc d;
  d.num_columns = 12;  // virtual columns
  d.column_layout = test::Bytes{3, 3, 3, 3, 1};
  d.virtual_column_layout = test::Bytes{3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0};
  d.virtual_expander = test::VirtualExpanderDesc{
      .entries = std::vector<test::ExpanderEntryDesc>{{.kind = 1, .count = 4, .storage = 3},
                                                      {.kind = 0, .count = 1, .storage = 1}}};
  d.num_rows = ROWS;
  std::vector<test::AstNodeDesc> nodes;
  for (uint32_t c = 0; c < 4; ++c) nodes.push_back(test::ast_column(c));
  nodes.push_back(test::ast_mul(0, 3));
  nodes.push_back(test::ast_add(1, 2));
  for (int i = 0; i < 64; ++i) {
    const auto top = static_cast<uint32_t>(nodes.size() - 1);
    nodes.push_back(test::ast_add(top, top));
  }
  std::vector<uint32_t> roots = {4, static_cast<uint32_t>(nodes.size() - 1)};
  for (uint32_t bit = 0; bit < 8; ++bit) {
    const auto x = static_cast<uint32_t>(nodes.size());
    nodes.push_back(test::ast_column(4 + bit));
    nodes.push_back(test::ast_const(B128::one()));
    nodes.push_back(test::ast_add(x, x + 1));
    nodes.push_back(test::ast_mul(x, x + 2));
    roots.push_back(x + 3);
  }
  d.constraint_ast = test::ConstraintAstDesc{nodes, roots, {}};
  TraceColumnDesc zero{.col_type = 3, .data = test::Bytes(4 * ROWS, 0)};
  d.main_trace =
      TraceDesc{std::vector<TraceColumnDesc>{
                    test::counting_column(3, ROWS, 1), test::counting_column(3, ROWS, 2),
                    test::counting_column(3, ROWS, 3), zero, test::counting_column(1, ROWS, 5)},
                ROWS};
  return with_zero_knowledge(d);
}

std::vector<ZintraWitnessColumn> records(const TraceDesc& trace) {
  std::vector<ZintraWitnessColumn> out;
  for (const TraceColumnDesc& c : *trace.columns)
    out.push_back({*c.col_type, *trace.num_rows, c.data->data()});
  return out;
}

constexpr std::string_view LABEL = "cancel gaps";

struct Metered {
  bool proved = false;
  std::string error;  // the refusal, or the verifier's first failed check
  uint64_t polls = 0, work = 0, largest_gap = 0, gap_end = 0;
};

// The bundle proven over its own traces on one thread, every poll and unit of work metered.
Metered prove_metered(const BundleDesc& desc) {
  const test::Bytes bundle = test::build_bundle(desc);
  const std::vector<ZintraWitnessColumn> main = records(*desc.main_trace);
  std::vector<std::vector<ZintraWitnessColumn>> chiplet_columns;
  std::vector<ZintraChipletWitness> chiplets;
  if (desc.chiplet_traces)
    for (const TraceDesc& t : *desc.chiplet_traces) chiplet_columns.push_back(records(t));
  for (size_t i = 0; i < chiplet_columns.size(); ++i)
    chiplets.push_back({chiplet_columns[i].data(), chiplet_columns[i].size(),
                        *(*desc.chiplet_traces)[i].num_rows});
  const std::array<uint8_t, 32> seed{7};
  CancelCountdown meter(UINT64_MAX);
  Metered out;
  with_pool_threads(1, [&] {
    ProveOutcome proved =
        prove_bundle(bundle, main, chiplets,
                     std::span(reinterpret_cast<const uint8_t*>(LABEL.data()), LABEL.size()), seed,
                     meter.flag());
    out.proved = proved.ok();
    if (!proved.ok()) {
      out.error = proved.error().message;
      return;
    }
    const AlignedBundle aligned(bundle);
    const Result<DecodedBundle> statement = decode_bundle(aligned.bytes());
    out.error = statement.ok()
                    ? test::verify_proof(statement.value(), LABEL, proved.proof().bytes())
                    : statement.error().message();
  });
  out.polls = meter.polls();
  out.work = meter.work();
  out.largest_gap = meter.largest_gap();
  out.gap_end = meter.largest_gap_end();
  return out;
}

TEST(CancelGapSlowTest, EveryRunOfWorkBetweenTwoPollsIsShortAtTwoToTheTwentyRows) {
  const struct {
    const char* name;
    BundleDesc desc;
  } cases[] = {
      {"B32 columns and the bits of a B8 column", chain_table()},
      // A lookup bus and its chiplet table of the same height, a fixed column, a boundary.
      {"rich table and its chiplet", with_zero_knowledge(test::satisfied_rich_bundle(ROWS))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Metered m = prove_metered(c.desc);
    ASSERT_TRUE(m.proved) << m.error;
    EXPECT_EQ(m.error, "ok");
    std::printf(
        "[ gaps     ] %s: %llu polls, %llu units of work, largest run %llu (ended by poll "
        "%llu)\n",
        c.name, static_cast<unsigned long long>(m.polls), static_cast<unsigned long long>(m.work),
        static_cast<unsigned long long>(m.largest_gap), static_cast<unsigned long long>(m.gap_end));
    EXPECT_GE(m.work, MIN_WORK);
    EXPECT_LE(m.largest_gap, MAX_GAP) << "the run ended by poll " << m.gap_end << " of " << m.polls;
  }
}

}  // namespace
}  // namespace zintra
