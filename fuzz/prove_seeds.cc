// Writes the prove-call fuzz target's seed corpus: small statements that prove, each with a
// witness that satisfies it: one table with bit, product and sum constraints and a boundary on
// a public input, with and without zero knowledge; a main table and a chiplet table joined by a
// permutation bus (a waiver, or a row-index clock), by a lookup bus under a pinned selector,
// with and without zero knowledge; and the built-in SHA-256 chiplet on one compression.
// Usage: zintra_fuzz_prove_seeds <directory>
//        zintra_fuzz_prove_seeds --check   proves and verifies every seed, exit 1 on a failure
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "prove_input.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/bundle_builder.h"
#include "testkit/sha256_host.h"
#include "testkit/sha256_reference.h"
#include "testkit/verifier.h"
#include "zintra.h"

namespace {

using namespace zintra::test;  // NOLINT
using zintra::B128;
using zintra::fuzz::FuzzChiplet;
using zintra::fuzz::FuzzColumn;
using zintra::fuzz::ProveInput;

constexpr char LABEL[] = "zintra-fuzz-prove";

ConfigDesc small_config(bool zero_knowledge) {
  return {.num_queries = 4,
          .ldt_support_size = 64,
          .min_security_bits = 0,
          .outer_queries = 16,
          .zero_knowledge = static_cast<uint8_t>(zero_knowledge ? 1 : 0)};
}

TraceColumnDesc column(uint8_t type, const std::vector<uint32_t>& values) {
  const uint64_t w = zintra::fuzz::fuzz_column_width(type);
  Bytes data(values.size() * w);
  for (size_t i = 0; i < values.size(); ++i)
    for (uint64_t k = 0; k < w && k < 4; ++k)
      data[i * w + k] = static_cast<uint8_t>(values[i] >> (8 * k));
  return {type, data};
}

// Bits a, b, c = a AND b and words x, y, z = x XOR y over 8 rows: a is a bit, a b + c = 0,
// x + y + z = 0, and x at row 0 equals the public input 1.
BundleDesc single_table(bool zero_knowledge) {
  const std::vector<uint32_t> a = {0, 1, 0, 1, 1, 0, 1, 1}, b = {1, 1, 0, 0, 1, 0, 1, 0};
  const std::vector<uint32_t> x = {1, 7, 9, 0x1234, 5, 6, 0xffffffff, 3};
  const std::vector<uint32_t> y = {2, 3, 0x80000000, 4, 4, 4, 4, 9};
  std::vector<uint32_t> c(8), z(8);
  for (int i = 0; i < 8; ++i) {
    c[i] = a[i] & b[i];
    z[i] = x[i] ^ y[i];
  }
  BundleDesc d;
  d.name = "single";
  d.num_columns = 6;
  d.num_public_inputs = 1;
  d.column_layout = Bytes{0, 0, 0, 3, 3, 3};
  d.constraint_ast = ConstraintAstDesc{
      .nodes = std::vector<AstNodeDesc>{ast_column(0), ast_mul(0, 0), ast_add(1, 0),  // a a + a
                                        ast_column(1), ast_mul(0, 3), ast_column(2),
                                        ast_add(4, 5),  // a b + c
                                        ast_column(3), ast_column(4), ast_add(7, 8), ast_column(5),
                                        ast_add(9, 10)},
      .roots = std::vector<uint32_t>{2, 6, 11},
      .labels = std::vector<std::string>{"bit", "and", "xor"}};
  d.boundary_constraints = std::vector<BoundaryConstraintDesc>{
      {.col_idx = 3, .row_idx = 0, .kind = 0, .public_input_idx = 0}};
  d.num_rows = 8;
  d.public_inputs = Felts{B128::one()};
  d.main_trace =
      TraceDesc{.columns = std::vector<TraceColumnDesc>{column(0, a), column(0, b), column(0, c),
                                                        column(3, x), column(3, y), column(3, z)},
                .num_rows = uint64_t{8}};
  d.config = small_config(zero_knowledge);
  return d;
}

enum class Bus { WaivedPermutation, ClockedPermutation, SelectedLookup };

// A main table of 8 rows sending its B32 column v on "link" to a chiplet table that receives
// it: the same values reversed under a waiver, the same values row by row with a row-index
// clock, or, under a Dense Bit selector pinned to the first 4 rows, the first 4 values in a
// chiplet of 4 rows on a lookup bus.
BundleDesc two_tables(Bus bus, bool zero_knowledge) {
  const std::vector<uint32_t> v = {11, 22, 33, 44, 55, 66, 77, 88};
  std::vector<BusSourceDesc> sources = {
      {.source = SourceRefDesc{.kind = 0, .column_index = 0}, .challenge_label = "value"}};
  if (bus == Bus::ClockedPermutation)
    sources.push_back(
        {.source = SourceRefDesc{.kind = 2, .byte_index = 1}, .challenge_label = "row"});
  PermutationCheckSpecDesc spec{.kind = static_cast<uint8_t>(bus == Bus::SelectedLookup),
                                .sources = sources};
  if (bus == Bus::WaivedPermutation)
    spec.clock_waiver_reason = "see fuzz/prove_seeds.cc: v holds distinct values by construction";
  PermutationCheckDesc main_end{.bus_id = "link", .spec = spec};
  PermutationCheckDesc chip_end = main_end;

  BundleDesc d;
  d.name = "two";
  d.num_rows = 8;
  d.config = small_config(zero_knowledge);
  ChipletDefDesc chip{.name = "answer",
                      .num_columns = 1,
                      .column_layout = Bytes{3},
                      .virtual_column_layout = Bytes{3}};
  std::vector<uint32_t> w = v;
  if (bus == Bus::WaivedPermutation) w.assign(v.rbegin(), v.rend());
  if (bus == Bus::SelectedLookup) {
    w.resize(4);
    d.num_columns = 2;
    d.column_layout = Bytes{3, 0};
    main_end.spec->selector = 1;
    main_end.spec->has_selector = 1;
    d.fixed_columns = std::vector<FixedColumnDesc>{
        {.col_idx = 1,
         .kind = 5,
         .values = Felts{B128::one(), B128::one(), B128::one(), B128::one(), B128::zero(),
                         B128::zero(), B128::zero(), B128::zero()}}};
    d.main_trace = TraceDesc{
        .columns = std::vector<TraceColumnDesc>{column(3, v), column(0, {1, 1, 1, 1, 0, 0, 0, 0})},
        .num_rows = uint64_t{8}};
  } else {
    d.num_columns = 1;
    d.column_layout = Bytes{3};
    d.main_trace =
        TraceDesc{.columns = std::vector<TraceColumnDesc>{column(3, v)}, .num_rows = uint64_t{8}};
  }
  chip.permutation_checks = std::vector<PermutationCheckDesc>{chip_end};
  d.permutation_checks = std::vector<PermutationCheckDesc>{main_end};
  d.chiplet_defs = std::vector<ChipletDefDesc>{chip};
  d.chiplet_traces = std::vector<TraceDesc>{
      {.columns = std::vector<TraceColumnDesc>{column(3, w)}, .num_rows = uint64_t{w.size()}}};
  return d;
}

FuzzColumn fuzz_column(const TraceColumnDesc& c, uint64_t rows) {
  return {.col_type = *c.col_type, .num_rows = static_cast<uint32_t>(rows), .data = *c.data};
}

FuzzChiplet fuzz_table(const TraceDesc& t) {
  FuzzChiplet ch{.num_rows = static_cast<uint32_t>(*t.num_rows)};
  for (const TraceColumnDesc& c : *t.columns) ch.columns.push_back(fuzz_column(c, *t.num_rows));
  return ch;
}

// The bundle with its own traces as the witness.
ProveInput from_bundle(const BundleDesc& d) {
  ProveInput in{.bundle = build_bundle(d), .main = fuzz_table(*d.main_trace).columns};
  for (const TraceDesc& t : d.chiplet_traces.value_or(std::vector<TraceDesc>{}))
    in.chiplets.push_back(fuzz_table(t));
  return in;
}

FuzzColumn from_record(const ZintraWitnessColumn& r) {
  const auto* p = static_cast<const uint8_t*>(r.data);
  return {.col_type = r.col_type,
          .num_rows = static_cast<uint32_t>(r.num_rows),
          .data = std::vector<uint8_t>(
              p, p + r.num_rows * zintra::fuzz::fuzz_column_width(r.col_type))};
}

ProveInput sha256_seed() {
  const std::vector<Sha256Compression> blocks = sha256_message_compressions("abc");
  const Sha256HostProgram p = sha256_host_program(
      blocks,
      {.num_queries = 4, .ldt_support_size = 64, .min_security_bits = 0, .rounds_per_row = 1});
  ProveInput in{.bundle = p.bundle};
  for (const ZintraWitnessColumn& r : p.main_witness) in.main.push_back(from_record(r));
  FuzzChiplet ch{.num_rows = static_cast<uint32_t>(p.chiplet_witness.num_rows)};
  for (const ZintraWitnessColumn& r : p.chiplet_columns) ch.columns.push_back(from_record(r));
  in.chiplets.push_back(ch);
  return in;
}

std::vector<std::pair<std::string, ProveInput>> seeds() {
  return {{"single", from_bundle(single_table(false))},
          {"single-zk", from_bundle(single_table(true))},
          {"waived-permutation", from_bundle(two_tables(Bus::WaivedPermutation, false))},
          {"clocked-permutation", from_bundle(two_tables(Bus::ClockedPermutation, false))},
          {"selected-lookup", from_bundle(two_tables(Bus::SelectedLookup, false))},
          {"waived-permutation-zk", from_bundle(two_tables(Bus::WaivedPermutation, true))},
          {"selected-lookup-zk", from_bundle(two_tables(Bus::SelectedLookup, true))},
          {"sha256", sha256_seed()}};
}

// Proves the seed through zintra.h and verifies the proof: "ok" or what failed.
std::string check(const ProveInput& in) {
  std::vector<std::vector<uint64_t>> buffers;
  auto records = [&](const std::vector<FuzzColumn>& cols) {
    std::vector<ZintraWitnessColumn> out;
    for (const FuzzColumn& c : cols) {
      buffers.emplace_back((c.data.size() + 7) / 8);
      std::memcpy(buffers.back().data(), c.data.data(), c.data.size());
      out.push_back({c.col_type, c.num_rows, buffers.back().data()});
    }
    return out;
  };
  const std::vector<ZintraWitnessColumn> main = records(in.main);
  std::vector<std::vector<ZintraWitnessColumn>> chiplet_cols;
  for (const FuzzChiplet& ch : in.chiplets) chiplet_cols.push_back(records(ch.columns));
  std::vector<ZintraChipletWitness> chiplets;
  for (size_t i = 0; i < in.chiplets.size(); ++i)
    chiplets.push_back({chiplet_cols[i].data(), chiplet_cols[i].size(), in.chiplets[i].num_rows});
  const uint8_t seed[32] = {7};
  uint8_t* proof = nullptr;
  size_t len = 0;
  ZintraError* err = nullptr;
  const int32_t code = zintra_prove_b128_default(
      in.bundle.data(), in.bundle.size(), main.data(), main.size(), chiplets.data(),
      chiplets.size(), reinterpret_cast<const uint8_t*>(LABEL), std::strlen(LABEL), seed, nullptr,
      &proof, &len, &err);
  if (code != ZINTRA_OK) {
    std::string why = "code " + std::to_string(code) + ": " + zintra_error_message(err);
    zintra_free_error(err);
    return why;
  }
  const std::vector<uint8_t> bytes(proof, proof + len);
  zintra_free_proof(proof, len);
  const zintra::AlignedBundle aligned(in.bundle);
  const zintra::Result<zintra::DecodedBundle> statement = zintra::decode_bundle(aligned.bytes());
  if (!statement.ok()) return "decode: " + statement.error().message();
  return verify_proof(statement.value(), LABEL, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory> | --check\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--check") == 0) {
    int failed = 0;
    for (const auto& [name, in] : seeds()) {
      const std::string result = check(in);
      std::printf("%s: %s (%zu bytes)\n", name.c_str(), result.c_str(),
                  zintra::fuzz::serialize_prove_input(in).size());
      failed += result != "ok";
    }
    return failed == 0 ? 0 : 1;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& [name, in] : seeds()) {
    const std::vector<uint8_t> bytes = zintra::fuzz::serialize_prove_input(in);
    std::ofstream f(dir / ("seed-" + name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    ++n;
  }
  std::printf("%d seeds in %s\n", n, dir.c_str());
  return 0;
}
