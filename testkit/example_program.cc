/*
 * Builds a satisfying trace and writes it twice, as a serialized bundle and as caller-side column
 * records. example_program fills s and y from a seeded generator, computes x row by row from the
 * step constraint, then hands the finished columns to write_bundle and points the witness records
 * at them. The column order s, x, y, last runs through the constraint nodes, the boundary, the
 * fixed column, the layout, the trace and the records, so a change to one has to reach the others.
 */
#include "testkit/example_program.h"


#include "schemas/bundle_generated.h"

namespace zintra::test {
namespace {

namespace fb = fbs::bundle;
using flatbuffers::Offset;

constexpr uint8_t BIT = 0;
constexpr uint8_t B32_TYPE = 3;

// Rows 0 to 3 of the canonical-to-B32 basis matrix (zintra.h): a canonical value below 16 is
// the XOR of the rows of its set bits.
constexpr uint32_t CANONICAL_TO_B32[4] = {0x00000001, 0x40a46afa, 0xc4652dfc, 0x7ecda763};

// Bits above the lowest four are dropped, so w must be below 16. For 13, bits 0, 2 and 3 are set
// and the result is 0x00000001 ^ 0xc4652dfc ^ 0x7ecda763 = 0xbaa88a9e.
uint32_t b32_from_canonical(uint32_t w) {
  uint32_t v = 0;
  for (int t = 0; t < 4; ++t)
    if ((w >> t) & 1) v ^= CANONICAL_TO_B32[t];
  return v;
}

// Product in the polynomial basis, modulo x^32 + x^7 + x^3 + x^2 + 1, bit by bit.
uint32_t b32_mul(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int i = 31; i >= 0; --i) {
    // Doubles r and folds an x^32 overflow back as x^7 + x^3 + x^2 + 1, which is 0x8d: a =
    // 0x80000000 times b = 2 gives 0x8d.
    r = (r << 1) ^ ((r >> 31) != 0 ? 0x8du : 0u);
    if ((b >> i) & 1) r ^= a;
  }
  return r;
}

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The 16 stored bytes of a canonical value below 2^32.
fb::Felt16 felt(uint32_t v) {
  uint8_t bytes[16] = {};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return fb::Felt16(flatbuffers::span<const uint8_t, 16>(bytes, 16));
}

std::vector<uint8_t> word_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  return out;
}

std::vector<uint8_t> write_bundle(const ExampleProgram& p) {
  flatbuffers::FlatBufferBuilder b;
  // Without this the builder omits scalar fields that equal their schema default.
  b.ForceDefaults(true);
  // AST tags: 0 Column, 1 Const, 2 Add, 3 Mul, 4 Sum. Nodes, children first.
  enum : uint32_t { S, ONE, S_PLUS_1, BIT_ROOT, LAST, X_NEXT, X, Y, XY, STEP, STEP_ROOT };
  const fb::Felt16 one = felt(1);
  const std::vector<uint32_t> step_terms = {X_NEXT, XY, S};
  // A node's position here is the index that other nodes and the roots use, so this list and the
  // enum must keep the same order.
  const std::vector<Offset<fb::AstNode>> nodes = {
      fb::CreateAstNode(b, 0, 0),
      fb::CreateAstNode(b, 1, 0, false, &one),
      fb::CreateAstNode(b, 2, 0, false, nullptr, S, ONE),
      fb::CreateAstNode(b, 3, 0, false, nullptr, S, S_PLUS_1),
      fb::CreateAstNode(b, 0, 3),
      fb::CreateAstNode(b, 0, 1, /*next_row=*/true),
      fb::CreateAstNode(b, 0, 1),
      fb::CreateAstNode(b, 0, 2),
      fb::CreateAstNode(b, 3, 0, false, nullptr, X, Y),
      fb::CreateAstNodeDirect(b, 4, 0, false, nullptr, 0, 0, &step_terms),
      fb::CreateAstNode(b, 3, 0, false, nullptr, LAST, STEP),
  };
  const std::vector<uint32_t> roots = {BIT_ROOT, STEP_ROOT};
  const std::vector<Offset<flatbuffers::String>> labels = {b.CreateString("bit"),
                                                           b.CreateString("step")};
  const auto ast = fb::CreateConstraintAstDirect(b, &nodes, &roots, &labels);
  // Boundary kind 0: the public input; fixed-column kind 0: LastRow.
  const std::vector<Offset<fb::BoundaryConstraint>> boundaries = {
      fb::CreateBoundaryConstraint(b, /*col_idx=*/1, /*row_idx=*/0, 0, /*public_input_idx=*/0)};
  const std::vector<Offset<fb::FixedColumn>> fixed = {fb::CreateFixedColumn(b, /*col_idx=*/3, 0)};
  const std::vector<fb::Felt16> public_inputs = {felt(EXAMPLE_X0)};
  const std::vector<uint8_t> layout = {BIT, B32_TYPE, B32_TYPE, BIT};
  const std::vector<uint8_t> x = word_bytes(p.x);
  const std::vector<uint8_t> y = word_bytes(p.y);
  const std::vector<Offset<fb::TraceColumn>> columns = {
      fb::CreateTraceColumnDirect(b, BIT, &p.s), fb::CreateTraceColumnDirect(b, B32_TYPE, &x),
      fb::CreateTraceColumnDirect(b, B32_TYPE, &y), fb::CreateTraceColumnDirect(b, BIT, &p.last)};
  const auto trace = fb::CreateTraceDirect(b, &columns, EXAMPLE_ROWS);
  const auto config = fb::CreateConfig(b, /*num_queries=*/256, /*ldt_support_size=*/300,
                                       /*min_security_bits=*/100, /*outer_queries=*/16,
                                       /*zero_knowledge=*/false);
  const auto name = b.CreateString("example");
  const auto layout_vec = b.CreateVector(layout);
  const auto boundary_vec = b.CreateVector(boundaries);
  const auto fixed_vec = b.CreateVector(fixed);
  const auto inputs_vec = b.CreateVectorOfStructs(public_inputs);
  // FlatBuffers needs nested strings, vectors and tables finished before another table is opened,
  // so the offsets above are made before this builder starts.
  fb::BundleBuilder bundle(b);
  bundle.add_version(7);
  bundle.add_name(name);
  bundle.add_num_columns(static_cast<uint32_t>(layout.size()));
  bundle.add_num_public_inputs(1);
  bundle.add_column_layout(layout_vec);
  bundle.add_constraint_ast(ast);
  bundle.add_boundary_constraints(boundary_vec);
  bundle.add_fixed_columns(fixed_vec);
  bundle.add_num_rows(EXAMPLE_ROWS);
  bundle.add_public_inputs(inputs_vec);
  bundle.add_main_trace(trace);
  bundle.add_config(config);
  b.Finish(bundle.Finish());
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

ZintraWitnessColumn record(uint8_t type, const void* data) {
  ZintraWitnessColumn c{};
  c.col_type = type;
  c.num_rows = EXAMPLE_ROWS;
  c.data = data;
  return c;
}

}  // namespace

ExampleProgram example_program() {
  ExampleProgram p;
  p.s.resize(EXAMPLE_ROWS);
  p.x.resize(EXAMPLE_ROWS);
  p.y.resize(EXAMPLE_ROWS);
  p.last.assign(EXAMPLE_ROWS, 1);
  p.last.back() = 0;
  uint64_t state = 0x5eed;
  for (uint64_t i = 0; i < EXAMPLE_ROWS; ++i) {
    const uint64_t r = splitmix(state);
    p.s[i] = static_cast<uint8_t>(r >> 63);
    p.y[i] = static_cast<uint32_t>(r);
  }
  // The witness holds B32 words in the polynomial basis while the bundle's public input is
  // canonical, so the start value is converted to agree with the boundary.
  p.x[0] = b32_from_canonical(EXAMPLE_X0);
  // Each x comes from the row before, so the rows are filled in ascending order. The last row's y
  // and s feed nothing, as last is 0 there.
  for (uint64_t i = 0; i + 1 < EXAMPLE_ROWS; ++i) p.x[i + 1] = b32_mul(p.x[i], p.y[i]) ^ p.s[i];
  p.bundle = write_bundle(p);
  // The records point into vector storage, so the columns must not be resized from here on; moving
  // the struct keeps that storage in place.
  p.witness = {record(BIT, p.s.data()), record(B32_TYPE, p.x.data()),
               record(B32_TYPE, p.y.data()), record(BIT, p.last.data())};
  return p;
}

}  // namespace zintra::test
