// Writes the fuzz target's seed corpus: small valid bundles that between them use every table
// and every enumeration value of the bundle schema. Usage: zintra_fuzz_seeds <directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/bundle_builder.h"

namespace {

using namespace zintra::test;  // NOLINT

// Each variant starts from a fresh rich_bundle and replaces or extends only the parts it is about,
// so the others keep what the builder put there. The order matters to main, which numbers the
// files by position: a seed inserted in the middle renames those after it.
std::vector<BundleDesc> seeds() {
  std::vector<BundleDesc> out;
  // A description with nothing filled in beyond its defaults.
  out.push_back(BundleDesc{});
  out.push_back(rich_bundle(8));

  BundleDesc zk = rich_bundle(16);
  zk.config->zero_knowledge = 1;
  out.push_back(zk);

  // Every fixed-column shape.
  BundleDesc fixed = rich_bundle(8);
  // Replaces the builder's list. Each kind fills only some of the fields: kind 4 pairs sparse_rows
  // with sparse_values by position (row 1 with 3, row 5 with 4), and kind 5 lists 8 values,
  // matching the 8 given to rich_bundle.
  fixed.fixed_columns = std::vector<FixedColumnDesc>{
      {.col_idx = 0, .kind = 0},
      {.col_idx = 1, .kind = 1},
      {.kind = 2, .custom_bits = Bytes{1, 0, 1}},
      {.kind = 3, .period = 2, .values = Felts{zintra::B128(1, 0), zintra::B128(2, 0)}},
      {.kind = 4,
       .sparse_rows = std::vector<uint64_t>{1, 5},
       .sparse_values = Felts{{3, 0}, {4, 0}}},
      {.kind = 5, .values = Felts(8, zintra::B128(9, 9))},
      {.kind = 6, .values = Felts{{1, 1}}, .stride = 2, .count = 4, .origin = 1},
      {.kind = 7,
       .segments = std::vector<SegmentDesc>{
           {.stride = 1, .count = 2, .origin = 0, .values = Felts{{5, 0}}}}}};
  out.push_back(fixed);

  // Every source kind, a selector pair and a waiver.
  BundleDesc buses = rich_bundle(8);
  std::vector<BusSourceDesc> sources;
  for (uint8_t kind = 0; kind <= 6; ++kind) {
    // The column, byte and side fields are set for every kind alike; only kinds 1 and 4 need a
    // further field, added below.
    SourceRefDesc ref{.kind = kind, .column_index = 1, .byte_index = 1, .side = 1};
    if (kind == 1) ref.column_indices = std::vector<uint32_t>{0, 1};
    if (kind == 4) ref.constant_value = zintra::B128(7, 0);
    // The kind in the label keeps the seven labels distinct, "c0" to "c6".
    sources.push_back({.source = ref, .challenge_label = "c" + std::to_string(kind)});
  }
  // The two checks split the cases: the first is of kind 1 and carries all seven sources without
  // selectors, the second is of kind 0 with both selectors and the waiver. Its recv_selector is 0,
  // a valid index, so has_recv_selector has to be set beside it.
  buses.permutation_checks = std::vector<PermutationCheckDesc>{
      {.bus_id = "all", .spec = PermutationCheckSpecDesc{.kind = 1, .sources = sources}},
      {.bus_id = "waived",
       .spec = PermutationCheckSpecDesc{
           .kind = 0,
           .sources = std::vector<BusSourceDesc>{{.source = SourceRefDesc{.column_index = 0}}},
           .selector = 1,
           .has_selector = 1,
           .clock_waiver_reason = "see air/rows.cc:10, one row per key by construction",
           .recv_selector = 0,
           .has_recv_selector = 1}}};
  out.push_back(buses);

  // Every expansion kind.
  BundleDesc expander = rich_bundle(8);
  // One entry per kind from 0 to 4, with storage set for the first two and phy_col_start for the
  // last two.
  expander.virtual_expander = VirtualExpanderDesc{
      .entries = std::vector<ExpanderEntryDesc>{{.kind = 0, .count = 1, .storage = 1},
                                                {.kind = 1, .count = 1, .storage = 4},
                                                {.kind = 2, .count = 2},
                                                {.kind = 3, .count = 1, .phy_col_start = 1},
                                                {.kind = 4, .count = 1, .phy_col_start = 0}}};
  out.push_back(expander);

  // Nested inline chiplets with a kernel hint, boundary constants, every trace column type.
  BundleDesc nested = rich_bundle(4);
  // Built from the inside out, because each list holds copies: a change to inner after outer is
  // built would not reach the bundle.
  ChipletDefDesc inner{.name = "inner", .num_columns = 0};
  ChipletDefDesc outer{
      .name = "outer",
      .num_columns = 0,
      .inline_chiplets = std::vector<ChipletDefDesc>{inner},
      .inline_chiplet_kernels = std::vector<InlineChipletKernelDesc>{{.chiplet_idx = 0}}};
  nested.inline_chiplets = std::vector<ChipletDefDesc>{outer};
  nested.inline_chiplet_kernels = std::vector<InlineChipletKernelDesc>{
      {.chiplet_idx = 0, .root_offset = 0, .column_offset = 1}};
  // Appends to the builder's constraints, so rich_bundle must have set the list. Kind 1 takes its
  // value from constant_value rather than from a public input.
  nested.boundary_constraints->push_back(
      {.col_idx = 1, .row_idx = 3, .kind = 1, .constant_value = zintra::B128::one()});
  // Types 0 to 5 run from Bit to B128, as in ZintraWitnessColumn; the six columns are added after
  // those the builder made.
  for (uint8_t t = 0; t <= 5; ++t) nested.main_trace->columns->push_back(counting_column(t, 4, t));
  out.push_back(nested);
  return out;
}

}  // namespace

// Returns 2 on a wrong argument count, before anything is created.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  // An existing directory is accepted, so the program can be run again on the same one.
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const BundleDesc& d : seeds()) {
    const Bytes bytes = build_bundle(d);
    // The increment both names the file and counts it, so the seven seeds become seed-0 to seed-6
    // and n ends at 7 for the message below. Opening truncates a file of the same name; other
    // files in the directory stay.
    std::ofstream f(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("%d seeds in %s\n", n, dir.c_str());
  return 0;
}
