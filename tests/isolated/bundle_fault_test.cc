// Faults of a bundle through zintra.h, in a process of their own: each is a decode error (8) or
// the protocol error of the rule that owns it (9), never an internal fault (7). Mutated bundles
// found the first seven reaching the LogUp phase's internal checks and the eighth exhausting
// memory; a refusal of the planning comes before any table is encoded, at the tallest height
// too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_refusals.h"

namespace zintra::test {
namespace {

// rich_bundle(8): main layout (B32, Bit) with one Lookup endpoint on column 0, column 1 pinned
// LastRow; one chiplet definition of layout (B32) with the same endpoint.
SourceRefDesc& main_source(BundleDesc& d) {
  return *(*(*d.permutation_checks)[0].spec->sources)[0].source;
}
PermutationCheckSpecDesc& main_spec(BundleDesc& d) { return *(*d.permutation_checks)[0].spec; }
ChipletDefDesc& chiplet(BundleDesc& d) { return (*d.chiplet_defs)[0]; }
SourceRefDesc& chiplet_source(BundleDesc& d) {
  return *(*(*chiplet(d).permutation_checks)[0].spec->sources)[0].source;
}

const std::string SOURCE = "Protocol error (circuit): bus source column out of range";
const std::string SELECTOR = "Protocol error (logup_bus): bus selector column out of range";

const RefusalCase CASES[] = {
    {"main bus source past the table's columns",
     [](BundleDesc& d) { main_source(d).column_index = 2; }, keep, ZINTRA_ERR_PROVER, SOURCE},
    {"main Columns source with an index past the columns",
     [](BundleDesc& d) {
       main_source(d).kind = 1;
       main_source(d).column_indices = std::vector<uint32_t>{0, 9};
     },
     keep, ZINTRA_ERR_PROVER, SOURCE},
    {"main selector past the columns",
     [](BundleDesc& d) {
       main_spec(d).selector = 2;
       main_spec(d).has_selector = 1;
     },
     keep, ZINTRA_ERR_PROVER, SELECTOR},
    {"main receive selector past the columns",
     [](BundleDesc& d) {
       main_spec(d).selector = 0;
       main_spec(d).has_selector = 1;
       main_spec(d).recv_selector = 7;
       main_spec(d).has_recv_selector = 1;
     },
     keep, ZINTRA_ERR_PROVER, SELECTOR},
    {"chiplet bus source past its columns",
     [](BundleDesc& d) { chiplet_source(d).column_index = 1; }, keep, ZINTRA_ERR_BUNDLE, SOURCE},
    {"chiplet table of fewer physical than virtual columns",
     [](BundleDesc& d) {
       chiplet(d).num_columns = 2;
       chiplet(d).virtual_column_layout = Bytes{3, 3};
       chiplet_source(d).column_index = 1;
     },
     keep, ZINTRA_ERR_PROVER, "Protocol error (air): virtual trace width mismatch"},
    {"main AST column past the columns that no root reaches, zero knowledge on",
     [](BundleDesc& d) {
       d.constraint_ast->nodes->push_back({.tag = 0, .col_index = 4194303998u});
       d.config->zero_knowledge = 1;
       d.config->num_queries = 4;
     },
     keep, ZINTRA_ERR_PROVER,
     "Protocol error (air): constraint column index outside the table's columns"},
    {"queries past the codeword", [](BundleDesc& d) { d.config->num_queries = 1024; }, keep,
     ZINTRA_ERR_PROVER, "Protocol error (ligero): num_queries exceeds the codeword length"},
};

TEST(IsolatedBundleFaults, EachIsRefusedByItsRule) { expect_refusals(CASES); }

// The tallest zero-knowledge table, without columns and declaring one: its shape is refused
// before its blind column is encoded, which takes about a gigabyte of codewords.
TEST(IsolatedBundleFaults, AShapeIsRefusedBeforeTheTallestTableIsEncoded) {
  BundleDesc d{.num_columns = 1u, .num_rows = uint64_t{ZINTRA_MAX_TABLE_ROWS}};
  d.config = ConfigDesc{.num_queries = 4, .zero_knowledge = 1};
  const IsolatedOutcome out = prove_isolated(isolated_call(d));
  ASSERT_TRUE(out.clean()) << out.describe();
  ASSERT_EQ(out.calls.size(), 1u) << out.describe();
  EXPECT_EQ(out.calls[0].code, ZINTRA_ERR_PROVER);
  EXPECT_EQ(out.calls[0].message,
            "Protocol error (air): num_columns does not match the virtual column layout");
  EXPECT_LT(out.peak_rss_kb, 256u * 1024) << out.describe();
}

}  // namespace
}  // namespace zintra::test
