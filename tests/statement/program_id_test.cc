/*
 * Pins the byte stream behind a program id: a tag followed by the serialized parts of the program,
 * hashed with BLAKE3. id_of runs the code under test, while the expected stream is written out by
 * hand, as hex or through Stream, and hashed by blake3_of in a single update. Changing a tag, a
 * width or the order of parts therefore shows up as a different id. The last tests check that
 * stored order counts and that splitting the input into writes does not.
 */
#include "statement/program_id.h"

#include <gtest/gtest.h>

#include <string>

#include "blake3.h"
#include "field/felt16.h"
#include "support/ast_builder.h"

namespace zintra {
namespace {

using test::AstBuilder;

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Writing the bound as i + 1 keeps an empty string from wrapping the unsigned size. A lone last
  // digit would be ignored, and the caller's size check would then notice the missing byte.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Calls the library directly rather than ProgramIdHasher, so the expected value does not depend on
// the buffering under test.
ProgramId blake3_of(std::span<const uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  ProgramId out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

ProgramId id_of(const Program& p) {
  return compute_program_id(p, p.chiplet_defs, p.inline_chiplets);
}

// A program with one Bit column and a constraint AST of one node, which is also its root. The AST
// is copied out of the builder after the root has been added.
Program tiny() {
  Program p;
  p.name = "p";
  p.column_layout = {ColumnType::Bit};
  AstBuilder b;
  b.root(b.col(0));
  p.constraint_ast = b.ast;
  p.num_columns = 1;
  return p;
}

TEST(ProgramIdTest, SmallestProgramByHand) {
  // tag | str("p") | layout [Bit] | AST: 1 node Column(0, current), 1 root 0 | no boundaries,
  // endpoints, chiplets | no expander | no fixed columns | num_columns 1, 0 public inputs |
  // no inline chiplets, no kernel hints.
  const std::vector<uint8_t> stream = from_hex(
      "7a696e7472612d70726f6772616d2d69642d7632"
      "0100000000000000"
      "70"
      "0100000000000000"
      "00"
      "0100000000000000"
      "00"
      "00000000"
      "00"
      "0100000000000000"
      "00000000"
      "0000000000000000"
      "0000000000000000"
      "0000000000000000"
      "00"
      "0000000000000000"
      "0100000000000000"
      "0000000000000000"
      "0000000000000000"
      "0000000000000000");
  // The parts add up to 129: 20 for the tag, 9 for the name, 9 for the layout, 26 for the AST, 24
  // for three empty lists, 1 for the missing expander, 8 for the fixed columns, 16 for the two
  // counts and 16 for the two last lists.
  ASSERT_EQ(stream.size(), 129u);
  // b3sum of the 129 bytes.
  const std::vector<uint8_t> digest =
      from_hex("10584d74970c3df8610eb9d9881762a94097cf97787e56c2f0e66d71aa592451");
  const ProgramId id = id_of(tiny());
  EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.end()), digest);
  // Ties the helper to the fixed digest, so the later tests can rely on blake3_of alone.
  EXPECT_EQ(blake3_of(stream), id);
}

// Writes the expected stream of a test program part by part.
struct Stream {
  std::vector<uint8_t> bytes;
  Stream& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Stream& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Stream& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Stream& str(std::string_view s) {
    u64(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Stream& felt(B128 v) {
    const Felt16 f = to_felt16(v);
    bytes.insert(bytes.end(), f.bytes, f.bytes + 16);
    return *this;
  }
};

TEST(ProgramIdTest, RecordTagsAndOrderOfEveryPart) {
  const B128 k(0x1122334455667788, 0x99);
  Program p;
  p.name = "main";
  p.column_layout = {ColumnType::B8, ColumnType::B32};
  AstBuilder b;
  const uint32_t c = b.col(3, true);
  const uint32_t e = b.sum({});
  const uint32_t s = b.scale(k, c);
  // Node numbers follow creation order: c is 0, e is 1, s is 2, the sum is 3, the constant 4, the
  // add 5 and the product 6. The first root call is evaluated before the arguments of the second,
  // so the order is fixed and the roots are 3 and 6.
  b.root(b.sum({c, e, s})).root(b.mul(c, b.add(s, b.cnst(B128(5, 0)))));
  p.constraint_ast = b.ast;
  p.boundary_constraints = {{1, 2, {BoundaryTarget::Constant{k}}},
                            {3, 4, {BoundaryTarget::PublicInput{7}}}};
  PermutationCheck pc;
  pc.bus_id = "bus";
  pc.spec.kind = BusKind::Lookup;
  pc.spec.sources = {{{SourceKind::Constant{k}}, "g"},
                     {{SourceKind::RowIndexByte{2}}, ""},
                     {{SourceKind::Columns{{4, 5}}}, "h"},
                     {{SourceKind::EmitRank{EmitSide::Responder}}, ""}};
  pc.spec.selector = 9;
  pc.spec.clock_waiver = "ok";
  p.permutation_checks = {pc};
  p.virtual_expander = VirtualExpanderBuilder()
                           .expand_bits(1, ColumnType::B8)
                           .pass_through(1, ColumnType::B32)
                           .build()
                           .value();
  p.fixed_columns = {{0, {FixedShape::Periodic{2, {k, k}}}}, {1, {FixedShape::FirstRow{}}}};
  p.num_columns = 9;
  p.num_public_inputs = 8;
  ChipletDef chip;
  chip.name = "chip";
  chip.column_layout = {ColumnType::B16, ColumnType::Bit};
  chip.virtual_expander = VirtualExpanderBuilder()
                              .pass_through(1, ColumnType::B16)
                              .reuse_pass_through(0, 1)
                              .control_bits(1)
                              .build()
                              .value();
  chip.fixed_columns = {{0, {FixedShape::Custom{{true, false}}}}};
  p.chiplet_defs = {chip};
  p.inline_chiplet_kernels = {{0, 5, 6}};

  Stream w;
  w.bytes.assign(PROGRAM_ID_TAG.begin(), PROGRAM_ID_TAG.end());
  w.str("main").u64(2).u8(1).u8(3);
  // Nodes: Column, Sum(), Scale (scalar first), Sum(3 children), Const, Add, Mul.
  w.u64(7);
  w.u8(0).u32(3).u8(1);
  w.u8(5).u64(0);
  w.u8(4).felt(k).u32(0);
  w.u8(5).u64(3).u32(0).u32(1).u32(2);
  w.u8(1).felt(B128(5, 0));
  w.u8(2).u32(2).u32(4);
  w.u8(3).u32(0).u32(5);
  w.u64(2).u32(3).u32(6);
  // The boundary target tags are 1 for Constant and 0 for PublicInput, although the constant comes
  // first in the list.
  w.u64(2).u64(1).u64(2).u8(1).felt(k).u64(3).u64(4).u8(0).u64(7);
  // The bus: Constant is tag 3 and RowIndexByte tag 4.
  w.u64(1).str("bus").u8(1).u64(4);
  w.u8(3).felt(k).str("g");
  w.u8(4).u64(2).str("");
  w.u8(1).u64(2).u64(4).u64(5).str("h");
  w.u8(6).u8(1).str("");
  // The optional selector and clock waiver are each preceded by a byte of 1 because they are set.
  w.u8(1).u64(9).u8(0).u8(1).str("ok");
  // The chiplet: name, layout, empty AST, no boundaries or endpoints, fixed columns, then its
  // expander.
  w.u64(1).str("chip").u64(2).u8(2).u8(0).u64(0).u64(0).u64(0).u64(0);
  w.u64(1).u64(0).u8(2).u64(2).u8(1).u8(0);
  // The three entries are pass (tag 1), reuse (tag 3, with start before count) and control bits
  // (tag 2). The reuse entry carries storage type 2 although the builder call named no type, since
  // it takes over the B16 of the column it reuses.
  w.u8(1).u64(3).u8(1).u64(1).u8(2).u8(3).u64(0).u64(1).u8(2).u8(2).u64(1);
  // The main expander comes before the main fixed columns.
  w.u8(1).u64(2).u8(0).u64(1).u8(1).u8(1).u64(1).u8(3);
  w.u64(2).u64(0).u8(3).u64(2).u64(2).felt(k).felt(k).u64(1).u8(1);
  w.u64(9).u64(8);
  // The list of inline chiplets is empty, yet its count is still written before the kernel hints.
  w.u64(0);
  w.u64(1).u64(0).u64(5).u64(6);

  EXPECT_EQ(id_of(p), blake3_of(w.bytes));
}

TEST(ProgramIdTest, StoredOrderMatters) {
  Program base = tiny();
  base.boundary_constraints = {{0, 1, {BoundaryTarget::PublicInput{0}}},
                               {0, 2, {BoundaryTarget::PublicInput{0}}}};
  PermutationCheck a, b;
  a.bus_id = "a";
  b.bus_id = "b";
  a.spec.sources = {{{SourceKind::Column{0}}, ""}, {{SourceKind::Column{1}}, ""}};
  base.permutation_checks = {a, b};
  const ProgramId id = id_of(base);

  // Each swap starts from a fresh copy of base, so a changed id can only come from that one swap.
  // The swapped elements differ in content; with equal ones the id would stay the same.
  Program swapped = base;
  std::swap(swapped.boundary_constraints[0], swapped.boundary_constraints[1]);
  EXPECT_NE(id_of(swapped), id);
  swapped = base;
  std::swap(swapped.permutation_checks[0], swapped.permutation_checks[1]);
  EXPECT_NE(id_of(swapped), id);
  swapped = base;
  std::swap(swapped.permutation_checks[0].spec.sources[0],
            swapped.permutation_checks[0].spec.sources[1]);
  EXPECT_NE(id_of(swapped), id);
  EXPECT_EQ(id_of(base), id);
}

TEST(ProgramIdTest, LongStreamHashesAsOne) {
  Program p = tiny();
  std::vector<B128> values;
  // The multiplication wraps modulo 2^64, which is well defined for unsigned values and gives
  // varied bytes.
  for (uint64_t i = 0; i < 5000; ++i) values.push_back(B128(i * 0x9e3779b97f4a7c15, i));
  p.fixed_columns = {{0, {FixedShape::Dense{values}}}};

  Stream w;
  w.bytes.assign(PROGRAM_ID_TAG.begin(), PROGRAM_ID_TAG.end());
  w.str("p").u64(1).u8(0);
  w.u64(1).u8(0).u32(0).u8(0).u64(1).u32(0);
  w.u64(0).u64(0).u64(0).u8(0);
  w.u64(1).u64(0).u8(5).u64(values.size());
  for (const B128& v : values) w.felt(v);
  w.u64(1).u64(0).u64(0).u64(0);
  // 5000 values of 16 bytes take 80000 bytes, and with the rest the stream has 80146. The check
  // guards the purpose of the test should someone lower the count.
  ASSERT_GT(w.bytes.size(), 65535u);
  EXPECT_EQ(id_of(p), blake3_of(w.bytes));

  // One write bigger than the buffer, and many small ones across the flush point.
  ProgramIdHasher big, small;
  big.write(w.bytes);
  for (uint8_t byte : w.bytes) small.write_u8(byte);
  EXPECT_EQ(big.finish(), blake3_of(w.bytes));
  EXPECT_EQ(small.finish(), blake3_of(w.bytes));
}

}  // namespace
}  // namespace zintra
