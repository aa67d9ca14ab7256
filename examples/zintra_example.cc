// Example: proves a small program through the public C interface.
//
// The program has one Bit column b of 8 rows and the constraint b * (b + 1) = 0, which every
// bit satisfies. The bundle is written with the builders generated from schemas/bundle.fbs; the
// witness is the caller's own column buffer. Prints the result code, then the proof size or
// the error message, and the time the call took.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "schemas/bundle_generated.h"
#include "zintra.h"

namespace fb = zintra::fbs::bundle;

namespace {

constexpr uint64_t ROWS = 8;
constexpr uint8_t BIT = 0;  // ColumnType Bit

fb::Felt16 one() {
  uint8_t bytes[16] = {1};
  return fb::Felt16(flatbuffers::span<const uint8_t, 16>(bytes, 16));
}

std::vector<uint8_t> build_bundle(const std::vector<uint8_t>& bits) {
  flatbuffers::FlatBufferBuilder b;
  const fb::Felt16 one_value = one();

  // Nodes, children first: 0 = b, 1 = 1, 2 = b + 1, 3 = b * (b + 1).
  std::vector<flatbuffers::Offset<fb::AstNode>> nodes;
  {
    fb::AstNodeBuilder n(b);
    n.add_tag(0);
    n.add_col_index(0);
    nodes.push_back(n.Finish());
  }
  {
    fb::AstNodeBuilder n(b);
    n.add_tag(1);
    n.add_const_value(&one_value);
    nodes.push_back(n.Finish());
  }
  for (uint8_t tag : {uint8_t{2}, uint8_t{3}}) {  // Add(0, 1), then Mul(0, 2)
    fb::AstNodeBuilder n(b);
    n.add_tag(tag);
    n.add_left(0);
    n.add_right(tag == 2 ? 1 : 2);
    nodes.push_back(n.Finish());
  }
  const auto node_vec = b.CreateVector(nodes);
  const auto roots = b.CreateVector(std::vector<uint32_t>{3});
  const auto labels = b.CreateVectorOfStrings({"bit"});
  const auto ast = fb::CreateConstraintAst(b, node_vec, roots, labels);

  const auto data = b.CreateVector(bits);
  const auto column = fb::CreateTraceColumn(b, BIT, data);
  const auto columns = b.CreateVector(&column, 1);
  const auto trace = fb::CreateTrace(b, columns, ROWS);

  fb::ConfigBuilder config(b);
  config.add_num_queries(32);
  config.add_ldt_support_size(64);
  config.add_min_security_bits(100);
  config.add_outer_queries(16);
  config.add_zero_knowledge(true);
  const auto config_offset = config.Finish();

  const auto name = b.CreateString("bits");
  const auto layout = b.CreateVector(std::vector<uint8_t>{BIT});
  fb::BundleBuilder bundle(b);
  bundle.add_version(7);
  bundle.add_name(name);
  bundle.add_num_columns(1);
  bundle.add_column_layout(layout);
  bundle.add_constraint_ast(ast);
  bundle.add_num_rows(ROWS);
  bundle.add_main_trace(trace);
  bundle.add_config(config_offset);
  b.Finish(bundle.Finish());
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace

int main() {
  const std::vector<uint8_t> bits = {0, 1, 1, 0, 1, 0, 0, 1};
  const std::vector<uint8_t> bundle = build_bundle(bits);
  const ZintraWitnessColumn witness[] = {{BIT, ROWS, bits.data()}};
  const uint8_t label[] = "zintra-example";
  uint8_t seed[32] = {};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);

  uint8_t* proof = nullptr;
  size_t proof_len = 0;
  ZintraError* error = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int32_t code =
      zintra_prove_b128_default(bundle.data(), bundle.size(), witness, 1, nullptr, 0, label,
                                sizeof label - 1, seed, nullptr, &proof, &proof_len, &error);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  std::printf("zintra %s: result %d", zintra_version(), code);
  if (code == ZINTRA_OK) {
    std::printf(", proof of %zu bytes", proof_len);
  } else {
    std::printf(", %s", zintra_error_message(error));
  }
  std::printf(", %.3f ms\n", ms);
  zintra_free_proof(proof, proof_len);
  zintra_free_error(error);
  return 0;
}
