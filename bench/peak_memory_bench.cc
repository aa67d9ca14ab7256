// Peak resident memory of whole proofs made through the C entry, beside the bound the README
// gives a host ("Memory of a proof"), at three heights each (argument: log2 of the tallest
// table's rows):
//   BM_PeakMixed/zk/v: a main table of 2^v rows with 16 B32, 4 Bit, 2 B64 and 1 B128 columns
//     under degree-2 constraints and two lookup endpoints, and a chiplet table of 2^(v-2) rows
//     with 8 B32 columns; zero knowledge off (zk 0) and on (zk 1).
//   BM_PeakMixedAtTheQueryLimits/v: the same with zero knowledge at the largest query counts,
//     1,024 queries and 256 outer queries.
//   BM_PeakSha256/v: the SHA-256 host program (native kernel) with 2^(v-4) compressions, its
//     chiplet table 2^v rows.
//   BM_PeakOuter/q: a zero-knowledge table of 64 rows and 2,048 B32 columns without constraints
//     under q outer queries: 4,108 pad entries, and at q = 254 the outer code's widest shape,
//     one entry per row of 4,096 positions.
//   BM_ResidentAfterCalls: what stays resident once calls return: SHA-256 host proofs at 2^10,
//     2^12 and 2^14 chiplet rows and a zero-knowledge Keccak proof of 256 permutations (8,192
//     rows), twice over; counters rss_mib (VmRSS above what it was before the first call, the
//     inputs built before it), trimmed_mib (the same after malloc_trim(0)) and in_use_mib (the C
//     heap's blocks in use, mallinfo2). One process per worker count, e.g.
//     `ZINTRA_THREADS=4 zintra_bench --benchmark_filter=BM_ResidentAfterCalls`.
// Counters: peak_mib (VmHWM above what was resident before the call, the witness excluded),
// bound_mib (the README's formula from the decoded statement and the witness heights) and
// their ratio. One proof per run; a run after others in the same process reuses what they left
// resident and reads low, so the README's figures come from one process per run
// (`--benchmark_filter='^BM_PeakMixed/0/20/'`).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <variant>
#include <vector>

#include "bench/peak_rss.h"
#include "core/abort.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/bundle_builder.h"
#include "testkit/chiplet_desc.h"
#include "testkit/keccak_statement.h"
#include "testkit/sha256_host.h"
#include "zintra.h"

namespace zintra {
namespace {

using test::Bytes;

// The README's bound, in bytes, of a proof over these tables: 16 MiB and 10 times the bundle's
// size, then per table of R rows R * (48 + (rho + 1/4) (W + 32 zk) + 16 (rho + 2) E + V), where W
// is the table's code bytes per row (4 per Bit to B32 column, 8 per B64, 16 per B128), E its bus
// endpoints, V its virtual width, and rho the inverse rate of the trace code (4, the largest);
// with zero knowledge, 400 (q + 2) (P + 4 M + 18) for the outer proof, q the outer queries, P
// the pad entries (at most 48 + the sum over tables of 2 V + 4 E + 2 K + 16 log2 R + 256, K the
// table's blinding columns, 1 here) and M the product wires (127 + the sum of E + X, X the
// table's Mul nodes).
struct BoundTable {
  uint64_t rows = 0;
  uint64_t code_bytes = 0;
  uint64_t endpoints = 0;
  uint64_t virtual_width = 0;
  uint64_t mul_nodes = 0;
};

struct BoundStatement {
  std::vector<BoundTable> tables;
  bool zk = false;
  uint64_t outer_queries = 0;
};

constexpr double RATE_INVERSE = 4;

double outer_bound(const BoundStatement& s) {
  double pad = 48, wires = 127;
  for (const BoundTable& t : s.tables) {
    pad += 2.0 * double(t.virtual_width) + 4.0 * double(t.endpoints) + 2 +
           16.0 * double(std::bit_width(t.rows) - 1) + 256;
    wires += double(t.endpoints + t.mul_nodes);
  }
  return 400 * double(s.outer_queries + 2) * (pad + 4 * wires + 18);
}

double memory_bound(const BoundStatement& s, size_t bundle_bytes) {
  double bytes = 16.0 * (1 << 20) + 10.0 * double(bundle_bytes);
  for (const BoundTable& t : s.tables) {
    const double per_row = 48 + (RATE_INVERSE + 0.25) * double(t.code_bytes + (s.zk ? 32 : 0)) +
                           16 * (RATE_INVERSE + 2) * double(t.endpoints) + double(t.virtual_width);
    bytes += double(t.rows) * per_row;
  }
  return s.zk ? bytes + outer_bound(s) : bytes;
}

uint64_t code_bytes(const std::vector<ColumnType>& layout) {
  uint64_t w = 0;
  for (ColumnType t : layout) w += std::max<uint64_t>(4, column_type_bytes(t));
  return w;
}

uint64_t mul_nodes(const ConstraintAst& ast) {
  uint64_t n = 0;
  for (const AstNode& node : ast.nodes) n += std::holds_alternative<AstNode::Mul>(node.node);
  return n;
}

// The formula's inputs from the statement as it decodes and the witness heights.
BoundStatement bound_statement(const Bytes& bundle, uint64_t main_rows,
                               const std::vector<uint64_t>& chiplet_rows) {
  const AlignedBundle aligned(bundle);
  Result<DecodedBundle> decoded = decode_bundle(aligned.bytes());
  check(decoded.ok(), "the benchmark bundle does not decode");
  const Program& p = decoded.value().program;
  BoundStatement out;
  out.zk = decoded.value().config.zero_knowledge;
  out.outer_queries = decoded.value().config.outer_queries;
  out.tables.push_back({main_rows, code_bytes(p.column_layout), p.permutation_checks.size(),
                        p.num_columns, mul_nodes(p.constraint_ast)});
  for (size_t i = 0; i < p.chiplet_defs.size(); ++i) {
    const ChipletDef& d = p.chiplet_defs[i];
    out.tables.push_back({chiplet_rows[i], code_bytes(d.column_layout), d.permutation_checks.size(),
                          d.num_columns, mul_nodes(d.constraint_ast)});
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
      t.ast.nodes->push_back(test::ast_column(i - 1));
      t.ast.nodes->push_back(test::ast_column(i, true));
      t.ast.nodes->push_back(test::ast_mul(base, base + 1));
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
                     const BoundStatement& statement) {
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
  const double bound = memory_bound(statement, bundle.size());
  state.counters["peak_mib"] = static_cast<double>(peak) / mib;
  state.counters["bound_mib"] = bound / mib;
  state.counters["peak_per_bound"] = static_cast<double>(peak) / bound;
}

struct QueryCounts {
  uint32_t num_queries = 32;
  uint32_t support = 64;
  uint32_t outer_queries = 16;
};

void prove_mixed(benchmark::State& state, bool zk, uint64_t rows, const QueryCounts& q) {
  MixedTable main = mixed_table(rows, {{3, 16}, {0, 4}, {4, 2}, {5, 1}});
  MixedTable chip = mixed_table(rows / 4, {{3, 8}});
  test::BundleDesc d;
  d.num_rows = rows;
  d.num_columns = static_cast<uint32_t>(main.layout.size());
  d.column_layout = main.layout;
  d.constraint_ast = main.ast;
  d.permutation_checks = std::vector<test::PermutationCheckDesc>{};
  // Two lookup endpoints of one constant tuple on one bus: their terms cancel (the field has
  // characteristic 2), so the bus balances, as the prover requires of a witness.
  for (int endpoint = 0; endpoint < 2; ++endpoint) {
    d.permutation_checks->push_back(
        {.bus_id = std::string("a"),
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
  d.config = test::ConfigDesc{.num_queries = q.num_queries,
                              .ldt_support_size = q.support,
                              .min_security_bits = 0,
                              .outer_queries = q.outer_queries,
                              .zero_knowledge = static_cast<uint8_t>(zk)};
  const Bytes bundle = test::build_bundle(d);
  const std::vector<ZintraChipletWitness> chiplets = {
      {chip.records.data(), chip.records.size(), chip.rows}};
  prove_and_count(state, bundle, main.records, chiplets,
                  bound_statement(bundle, rows, {chip.rows}));
}

void BM_PeakMixed(benchmark::State& state) {
  prove_mixed(state, state.range(0) != 0, uint64_t{1} << state.range(1), {});
}

// The support exceeds the queries, as zero knowledge needs.
void BM_PeakMixedAtTheQueryLimits(benchmark::State& state) {
  prove_mixed(state, true, uint64_t{1} << state.range(0),
              {ZINTRA_MAX_NUM_QUERIES, 2 * ZINTRA_MAX_NUM_QUERIES, ZINTRA_MAX_OUTER_QUERIES});
}

void BM_PeakOuter(benchmark::State& state) {
  constexpr uint64_t ROWS = 64;
  MixedTable t = mixed_table(ROWS, {{3, 2048}});
  test::BundleDesc d;
  d.num_rows = ROWS;
  d.num_columns = static_cast<uint32_t>(t.layout.size());
  d.column_layout = t.layout;
  d.constraint_ast = test::ConstraintAstDesc{};
  d.config = test::ConfigDesc{.num_queries = 4,
                              .ldt_support_size = 64,
                              .min_security_bits = 0,
                              .outer_queries = static_cast<uint32_t>(state.range(0)),
                              .zero_knowledge = 1};
  const Bytes bundle = test::build_bundle(d);
  prove_and_count(state, bundle, t.records, {}, bound_statement(bundle, ROWS, {}));
}

void BM_PeakSha256(benchmark::State& state) {
  const uint64_t blocks = uint64_t{1} << (state.range(0) - 4);
  const std::vector<test::Sha256Compression> one = test::sha256_message_compressions("abc");
  const std::vector<test::Sha256Compression> all(blocks, one[0]);
  const test::Sha256HostProgram p = test::sha256_host_program(all);
  prove_and_count(state, p.bundle, p.main_witness, {p.chiplet_witness},
                  bound_statement(p.bundle, p.main_rows, {p.chiplet_rows}));
}

// One prove call's inputs as a host holds them.
struct HostCall {
  Bytes bundle;
  std::vector<ZintraWitnessColumn> main;
  std::vector<std::vector<ZintraWitnessColumn>> chiplet_columns;
  std::vector<ZintraChipletWitness> chiplets;
};

std::vector<ZintraWitnessColumn> column_records(const ColumnTrace& t) {
  std::vector<ZintraWitnessColumn> out;
  for (const ColumnData& c : t.columns())
    out.push_back({static_cast<uint8_t>(c.col_type()), t.num_rows(), c.data()});
  return out;
}

void BM_ResidentAfterCalls(benchmark::State& state) {
  std::vector<test::Sha256HostProgram> sha;
  const std::vector<test::Sha256Compression> one = test::sha256_message_compressions("abc");
  for (const uint64_t v : {10, 12, 14})
    sha.push_back(test::sha256_host_program(
        std::vector<test::Sha256Compression>(uint64_t{1} << (v - 4), one[0])));
  std::vector<HostCall> calls;
  for (const test::Sha256HostProgram& p : sha)
    calls.push_back({p.bundle, p.main_witness, {}, {p.chiplet_witness}});
  std::vector<test::KeccakState> inputs(256);
  uint64_t x = 1;
  for (test::KeccakState& st : inputs)
    for (uint64_t& lane : st) lane = x = x * 6364136223846793005ull + 1442695040888963407ull;
  const test::KeccakStatement k = test::keccak_statement(inputs, 8192);
  HostCall& kc = calls.emplace_back();
  kc.bundle = test::build_bundle(
      test::describe_statement(k.program, k.instance, Config{32, 64, 0, 16, true}));
  kc.main = column_records(k.witness.main);
  for (const ColumnTrace& t : k.witness.chiplets) kc.chiplet_columns.push_back(column_records(t));
  for (size_t i = 0; i < kc.chiplet_columns.size(); ++i)
    kc.chiplets.push_back({kc.chiplet_columns[i].data(), kc.chiplet_columns[i].size(),
                           k.witness.chiplets[i].num_rows()});

  malloc_trim(0);
  const double rss0 = static_cast<double>(status_kib("VmRSS:"));
  const double in_use0 = static_cast<double>(mallinfo2().uordblks);
  for (int round = 0; round < 2; ++round)
    for (const HostCall& c : calls) {
      uint8_t* proof = nullptr;
      size_t len = 0;
      const int32_t code = zintra_prove_b128_default(
          c.bundle.data(), c.bundle.size(), c.main.data(), c.main.size(), c.chiplets.data(),
          c.chiplets.size(), nullptr, 0, SEED.data(), nullptr, &proof, &len, nullptr);
      check(code == ZINTRA_OK, "the benchmark proof was refused");
      zintra_free_proof(proof, len);
    }
  const double rss = static_cast<double>(status_kib("VmRSS:"));
  malloc_trim(0);
  const double trimmed = static_cast<double>(status_kib("VmRSS:"));
  const double in_use = static_cast<double>(mallinfo2().uordblks);
  for (auto _ : state) {
  }
  state.counters["rss_mib"] = (rss - rss0) / 1024.0;
  state.counters["trimmed_mib"] = (trimmed - rss0) / 1024.0;
  state.counters["in_use_mib"] = (in_use - in_use0) / (1024.0 * 1024.0);
}

BENCHMARK(BM_PeakMixed)
    ->ArgsProduct({{0, 1}, {16, 18, 20}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMixedAtTheQueryLimits)
    ->Arg(16)
    ->Arg(18)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakSha256)->Arg(14)->Arg(16)->Arg(18)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakOuter)->Arg(16)->Arg(254)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentAfterCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zintra
