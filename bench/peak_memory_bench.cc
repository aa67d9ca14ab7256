// Peak resident memory of whole proofs made through the C entry, beside the bound the README
// gives a host ("Memory of a proof"), at three heights each (argument: log2 of the tallest
// table's rows):
//   BM_PeakMixed/zk/v: a main table of 2^v rows with 16 B32, 4 Bit, 2 B64 and 1 B128 columns
//     under degree-2 constraints and two lookup endpoints, and a chiplet table of 2^(v-2) rows
//     with 8 B32 columns; zero knowledge off (zk 0) and on (zk 1).
//   BM_PeakSha256/v: the SHA-256 host program (native kernel) with 2^(v-4) compressions, its
//     chiplet table 2^v rows.
// Counters: peak_mib (VmHWM above what was resident before the call, the witness excluded),
// bound_mib (the README's formula from the decoded statement and the witness heights) and
// their ratio. One proof per run; a run after others in the same process reuses what they left
// resident and reads low, so the README's figures come from one process per run
// (`--benchmark_filter='^BM_PeakMixed/0/20/'`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "core/abort.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/bundle_builder.h"
#include "testkit/sha256_host.h"
#include "zintra.h"

namespace zintra {
namespace {

using test::Bytes;

// The README's bound, in bytes, of a proof over these tables: 16 MiB and 10 times the bundle's
// size, then per table of R rows R * (48 + (rho + 1/4) (W + 32 zk) + 16 (rho + 2) E + V), where W
// is the table's code bytes per row (4 per Bit to B32 column, 8 per B64, 16 per B128), E its bus
// endpoints, V its virtual width, and rho the inverse rate of the trace code (4, the largest).
struct BoundTable {
  uint64_t rows = 0;
  uint64_t code_bytes = 0;
  uint64_t endpoints = 0;
  uint64_t virtual_width = 0;
};

constexpr double RATE_INVERSE = 4;

double memory_bound(const std::vector<BoundTable>& tables, bool zk, size_t bundle_bytes) {
  double bytes = 16.0 * (1 << 20) + 10.0 * double(bundle_bytes);
  for (const BoundTable& t : tables) {
    const double per_row = 48 + (RATE_INVERSE + 0.25) * double(t.code_bytes + (zk ? 32 : 0)) +
                           16 * (RATE_INVERSE + 2) * double(t.endpoints) + double(t.virtual_width);
    bytes += double(t.rows) * per_row;
  }
  return bytes;
}

uint64_t code_bytes(const std::vector<ColumnType>& layout) {
  uint64_t w = 0;
  for (ColumnType t : layout) w += std::max<uint64_t>(4, column_type_bytes(t));
  return w;
}

// The formula's inputs from the statement as it decodes and the witness heights.
std::vector<BoundTable> bound_tables(const Bytes& bundle, uint64_t main_rows,
                                     const std::vector<uint64_t>& chiplet_rows, bool& zk) {
  const AlignedBundle aligned(bundle);
  Result<DecodedBundle> decoded = decode_bundle(aligned.bytes());
  check(decoded.ok(), "the benchmark bundle does not decode");
  const Program& p = decoded.value().program;
  zk = decoded.value().config.zero_knowledge;
  std::vector<BoundTable> out = {
      {main_rows, code_bytes(p.column_layout), p.permutation_checks.size(), p.num_columns}};
  for (size_t i = 0; i < p.chiplet_defs.size(); ++i) {
    const ChipletDef& d = p.chiplet_defs[i];
    out.push_back(
        {chiplet_rows[i], code_bytes(d.column_layout), d.permutation_checks.size(), d.num_columns});
  }
  return out;
}

// One table of the mixed statement: its columns (type, count) and their witness, every
// odd-numbered column read on the next row times the column before it, which is zero.
struct MixedTable {
  Bytes layout;
  test::ConstraintAstDesc ast;
  std::vector<Bytes> data;
  std::vector<ZintraWitnessColumn> records;
  uint64_t rows = 0;
};

MixedTable mixed_table(uint64_t rows, std::vector<std::pair<uint8_t, uint32_t>> columns) {
  MixedTable t;
  t.rows = rows;
  for (auto [type, count] : columns) t.layout.insert(t.layout.end(), count, type);
  t.ast.nodes = std::vector<test::AstNodeDesc>{};
  t.ast.roots = std::vector<uint32_t>{};
  for (uint32_t i = 0; i < t.layout.size(); ++i) {
    const uint64_t width = column_type_bytes(static_cast<ColumnType>(t.layout[i]));
    Bytes& d = t.data.emplace_back(rows * width);
    if (i % 2 == 1)
      for (uint64_t r = 0; r < rows; ++r) d[r * width] = t.layout[i] == 0 ? r & 1 : r * 37 + 1;
    if (i % 2 == 1) {
      const uint32_t base = static_cast<uint32_t>(t.ast.nodes->size());
      t.ast.nodes->push_back({.tag = 0, .col_index = i - 1});
      t.ast.nodes->push_back({.tag = 0, .col_index = i, .next_row = 1});
      t.ast.nodes->push_back({.tag = 3, .left = base, .right = base + 1});
      t.ast.roots->push_back(base + 2);
    }
  }
  for (uint32_t i = 0; i < t.layout.size(); ++i)
    t.records.push_back({t.layout[i], rows, t.data[i].data()});
  return t;
}

const std::array<uint8_t, 32> SEED = {5};

void prove_and_count(benchmark::State& state, const Bytes& bundle,
                     const std::vector<ZintraWitnessColumn>& main,
                     const std::vector<ZintraChipletWitness>& chiplets,
                     const std::vector<BoundTable>& tables, bool zk) {
  int32_t code = -1;
  const uint64_t peak = peak_rss_above([&] {
    uint8_t* proof = nullptr;
    size_t len = 0;
    code = zintra_prove_b128_default(bundle.data(), bundle.size(), main.data(), main.size(),
                                     chiplets.data(), chiplets.size(), nullptr, 0, SEED.data(),
                                     nullptr, &proof, &len, nullptr);
    zintra_free_proof(proof, len);
  });
  check(code == ZINTRA_OK, "the benchmark proof was refused");
  for (auto _ : state) {
  }
  const double mib = 1024.0 * 1024.0;
  const double bound = memory_bound(tables, zk, bundle.size());
  state.counters["peak_mib"] = static_cast<double>(peak) / mib;
  state.counters["bound_mib"] = bound / mib;
  state.counters["peak_per_bound"] = static_cast<double>(peak) / bound;
}

void BM_PeakMixed(benchmark::State& state) {
  const bool zk = state.range(0) != 0;
  const uint64_t rows = uint64_t{1} << state.range(1);
  MixedTable main = mixed_table(rows, {{3, 16}, {0, 4}, {4, 2}, {5, 1}});
  MixedTable chip = mixed_table(rows / 4, {{3, 8}});
  test::BundleDesc d;
  d.num_rows = rows;
  d.num_columns = static_cast<uint32_t>(main.layout.size());
  d.column_layout = main.layout;
  d.constraint_ast = main.ast;
  d.permutation_checks = std::vector<test::PermutationCheckDesc>{};
  for (const char* bus : {"a", "b"}) {
    d.permutation_checks->push_back(
        {.bus_id = std::string(bus),
         .spec = test::PermutationCheckSpecDesc{
             .kind = 1,
             .sources = std::vector<test::BusSourceDesc>{
                 {.source = test::SourceRefDesc{.kind = 4, .constant_value = B128(1, 0)}}}}});
  }
  test::ChipletDefDesc c;
  c.name = "chip";
  c.num_columns = static_cast<uint32_t>(chip.layout.size());
  c.column_layout = chip.layout;
  c.virtual_column_layout = chip.layout;
  c.constraint_ast = chip.ast;
  d.chiplet_defs = std::vector<test::ChipletDefDesc>{c};
  d.config = test::ConfigDesc{.num_queries = 32,
                              .ldt_support_size = 64,
                              .min_security_bits = 0,
                              .outer_queries = 16,
                              .zero_knowledge = static_cast<uint8_t>(zk)};
  const Bytes bundle = test::build_bundle(d);
  const std::vector<ZintraChipletWitness> chiplets = {
      {chip.records.data(), chip.records.size(), chip.rows}};
  bool decoded_zk = false;
  const std::vector<BoundTable> tables = bound_tables(bundle, rows, {chip.rows}, decoded_zk);
  prove_and_count(state, bundle, main.records, chiplets, tables, decoded_zk);
}

void BM_PeakSha256(benchmark::State& state) {
  const uint64_t blocks = uint64_t{1} << (state.range(0) - 4);
  const std::vector<test::Sha256Compression> one = test::sha256_message_compressions("abc");
  const std::vector<test::Sha256Compression> all(blocks, one[0]);
  const test::Sha256HostProgram p = test::sha256_host_program(all);
  bool zk = false;
  const std::vector<BoundTable> tables = bound_tables(p.bundle, p.main_rows, {p.chiplet_rows}, zk);
  prove_and_count(state, p.bundle, p.main_witness, {p.chiplet_witness}, tables, zk);
}

BENCHMARK(BM_PeakMixed)
    ->ArgsProduct({{0, 1}, {16, 18, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakSha256)->Arg(14)->Arg(16)->Arg(18)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zintra
