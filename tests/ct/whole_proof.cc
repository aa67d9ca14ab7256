// One whole zero-knowledge proof through zintra.h under the constant-time check: the witness
// columns and the seed are secret, every value the prover absorbs into the transcript is
// published as it is absorbed (published_transcript.cc), and the proof's bytes are published
// when they are handed out. ctest runs it as ct.whole_proof (run_under_valgrind.sh), which
// fails on any memcheck report outside the allow-list whole_proof.supp: the sites whose operand
// the proof publishes, or that only decide a refusal.
//
// The statement: a main table of 128 rows with columns of every type, B8, B16, B32 and B64
// columns both whole and split into their bits, B128 columns under a product constraint, Bit
// columns, a fixed selector, constraints on current and next rows; one permutation bus that
// carries a value of every type (a packed column's bit among them) and the row index from the
// selected rows to a chiplet table of 32 rows holding their copies.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "ct/paths_run.h"
#include "ct/secret_marks.h"
#include "field/basis.h"
#include "statement/bundle_decode.h"
#include "support/random.h"
#include "testkit/bundle_builder.h"
#include "testkit/verifier.h"
#include "zintra.h"

namespace zintra {
namespace {

using test::ast_add;
using test::ast_column;
using test::ast_const;
using test::ast_mul;
using test::ast_scale;
using test::ast_sum;

constexpr uint64_t ROWS = 128, SELECTED = 32;
constexpr std::string_view LABEL = "ct-whole-proof";

// Virtual columns of the main table.
constexpr uint32_t V_B8 = 0, V_B16_BIT0 = 9, V_B32 = 25, V_B64 = 58, V_B128 = 123;
constexpr uint32_t V_SELECTOR = 127, V_BIT = 128, V_WIDTH = 129;

// A witness column: `rows` elements of `type` in 16-byte aligned storage.
struct Column {
  ColumnType type;
  uint64_t rows;
  std::vector<B128> cells;
  Column(ColumnType t, uint64_t n)
      : type(t), rows(n), cells((n * column_type_bytes(t) + 15) / 16) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(cells.data()); }
  template <class T>
  T* as() {
    return reinterpret_cast<T*>(cells.data());
  }
  ZintraWitnessColumn record() const { return {static_cast<uint8_t>(type), rows, cells.data()}; }
};

test::PermutationCheckDesc endpoint(std::vector<uint32_t> columns, bool selected) {
  std::vector<test::BusSourceDesc> sources;
  for (const uint32_t c : columns)
    sources.push_back({.source = test::SourceRefDesc{.kind = 0, .column_index = c}});
  sources.push_back({.source = test::SourceRefDesc{.kind = 2, .byte_index = 1}});  // row index
  test::PermutationCheckSpecDesc spec{.kind = 0, .sources = sources};
  if (selected) {
    spec.selector = V_SELECTOR;
    spec.has_selector = 1;
  }
  return {.bus_id = std::string("ct_bus"), .spec = spec};
}

test::BundleDesc whole_proof_bundle() {
  test::BundleDesc d;
  d.name = "ct-whole-proof";
  d.num_columns = V_WIDTH;
  // B8 whole, B8 bits, B16 bits, B32 whole, B32 bits, B64 whole, B64 bits, four B128, two Bit.
  d.column_layout = test::Bytes{1, 1, 2, 3, 3, 4, 4, 5, 5, 5, 5, 0, 0};
  test::Bytes virtual_layout = {1};
  for (const auto& [type, bits] : {std::pair{0, 8}, {0, 16}, {3, 0}, {0, 32}, {4, 0}, {0, 64}})
    virtual_layout.insert(virtual_layout.end(), bits == 0 ? 1 : bits, static_cast<uint8_t>(type));
  virtual_layout.insert(virtual_layout.end(), {5, 5, 5, 5, 0, 0});
  d.virtual_column_layout = virtual_layout;
  d.virtual_expander = test::VirtualExpanderDesc{
      .entries = std::vector<test::ExpanderEntryDesc>{{.kind = 1, .count = 1, .storage = 1},
                                                      {.kind = 0, .count = 1, .storage = 1},
                                                      {.kind = 0, .count = 1, .storage = 2},
                                                      {.kind = 1, .count = 1, .storage = 3},
                                                      {.kind = 0, .count = 1, .storage = 3},
                                                      {.kind = 1, .count = 1, .storage = 4},
                                                      {.kind = 0, .count = 1, .storage = 4},
                                                      {.kind = 1, .count = 4, .storage = 5},
                                                      {.kind = 1, .count = 2, .storage = 0}}};
  d.constraint_ast = test::ConstraintAstDesc{
      .nodes =
          std::vector<test::AstNodeDesc>{// d = a b + c over the B128 columns
                                         ast_column(V_B128), ast_column(V_B128 + 1),
                                         ast_column(V_B128 + 2), ast_column(V_B128 + 3),
                                         ast_mul(0, 1), ast_sum({4, 2, 3}),
                                         // the Bit column is a bit: x x + 1 x
                                         ast_column(V_BIT), ast_mul(6, 6), ast_const(B128::one()),
                                         ast_mul(6, 8), ast_add(7, 9),
                                         // a packed column's bit on the next row: y y + 1 y
                                         ast_column(V_B16_BIT0, true), ast_mul(11, 11),
                                         ast_scale(B128::one(), 11), ast_add(12, 13),
                                         // the selector is a bit
                                         ast_column(V_SELECTOR), ast_mul(15, 15), ast_add(16, 15),
                                         // whole packed columns, on this row and the next, times 0
                                         ast_column(V_B8), ast_const(B128::zero()), ast_mul(18, 19),
                                         ast_column(V_B64, true), ast_mul(21, 19), ast_add(20, 22)},
      .roots = std::vector<uint32_t>{5, 10, 14, 17, 23},
      .labels = std::vector<std::string>{"product", "bit", "packed bit", "selector", "zero"}};
  d.fixed_columns = std::vector<test::FixedColumnDesc>{{.col_idx = V_SELECTOR,
                                                        .kind = 6,
                                                        .values = test::Felts{B128::one()},
                                                        .stride = 1,
                                                        .count = SELECTED,
                                                        .origin = 0}};
  d.permutation_checks = std::vector<test::PermutationCheckDesc>{
      endpoint({V_B8, V_B16_BIT0, V_B32, V_B64, V_B128, V_BIT}, true)};
  test::ChipletDefDesc chiplet;
  chiplet.name = "ct_copies";
  chiplet.num_columns = 6;
  chiplet.column_layout = test::Bytes{1, 0, 3, 4, 5, 0};
  chiplet.virtual_column_layout = chiplet.column_layout;
  chiplet.permutation_checks =
      std::vector<test::PermutationCheckDesc>{endpoint({0, 1, 2, 3, 4, 5}, false)};
  d.chiplet_defs = std::vector<test::ChipletDefDesc>{chiplet};
  d.num_rows = ROWS;
  d.config = test::ConfigDesc{.num_queries = 64,
                              .ldt_support_size = 128,
                              .min_security_bits = 0,
                              .outer_queries = 32,
                              .zero_knowledge = 1};
  return d;
}

// The main table's columns in layout order and the chiplet's copies of the selected rows.
struct Witness {
  std::vector<Column> main, chiplet;
  Witness() {
    test_support::Rng rng(38);
    for (const ColumnType t :
         {ColumnType::B8, ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B32,
          ColumnType::B64, ColumnType::B64, ColumnType::B128, ColumnType::B128, ColumnType::B128,
          ColumnType::B128, ColumnType::Bit, ColumnType::Bit}) {
      Column c(t, ROWS);
      for (uint8_t* b = c.bytes(); b < c.bytes() + ROWS * column_type_bytes(t); ++b)
        *b = static_cast<uint8_t>(t == ColumnType::Bit ? rng() & 1 : rng());
      main.push_back(std::move(c));
    }
    B128* const product = main[10].as<B128>();
    for (uint64_t r = 0; r < ROWS; ++r) {
      product[r] = main[7].as<B128>()[r] * main[8].as<B128>()[r] + main[9].as<B128>()[r];
      main[11].bytes()[r] = r < SELECTED ? 1 : 0;
    }
    for (const ColumnType t : {ColumnType::B8, ColumnType::Bit, ColumnType::B32, ColumnType::B64,
                               ColumnType::B128, ColumnType::Bit})
      chiplet.emplace_back(t, SELECTED);
    for (uint64_t r = 0; r < SELECTED; ++r) {
      chiplet[0].bytes()[r] = main[0].bytes()[r];
      chiplet[1].bytes()[r] = canonical_bit(main[2].as<uint16_t>()[r], 0);
      chiplet[2].as<uint32_t>()[r] = main[3].as<uint32_t>()[r];
      chiplet[3].as<uint64_t>()[r] = main[5].as<uint64_t>()[r];
      chiplet[4].as<B128>()[r] = main[7].as<B128>()[r];
      chiplet[5].bytes()[r] = main[12].bytes()[r];
    }
  }
  void mark_secret() {
    for (std::vector<Column>* table : {&main, &chiplet})
      for (Column& c : *table) ct::mark_secret(std::span(c.cells));
  }
};

TEST(ConstantTimeWholeProof, ZeroKnowledgeStatement) {
  const test::Bytes bundle = test::build_bundle(whole_proof_bundle());
  Witness w;
  w.mark_secret();
  std::vector<ZintraWitnessColumn> main, chiplet;
  for (const Column& c : w.main) main.push_back(c.record());
  for (const Column& c : w.chiplet) chiplet.push_back(c.record());
  const ZintraChipletWitness chiplets[] = {{chiplet.data(), chiplet.size(), SELECTED}};
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(5 + 3 * i);
  ct::mark_secret(seed.data(), seed.size());

  uint8_t* proof = nullptr;
  size_t len = 0;
  ZintraError* error = nullptr;
  const int32_t code =
      zintra_prove_b128_default(bundle.data(), bundle.size(), main.data(), main.size(), chiplets, 1,
                                reinterpret_cast<const uint8_t*>(LABEL.data()), LABEL.size(),
                                seed.data(), nullptr, &proof, &len, &error);
  ASSERT_EQ(ct::published(code), ZINTRA_OK) << zintra_error_message(error);
  ct::mark_published(proof, len);
  std::cout << "whole proof paths: " << ct::paths_in_use() << "\n";
  const Result<DecodedBundle> statement = decode_bundle(bundle);
  ASSERT_TRUE(statement.ok());
  EXPECT_EQ(test::verify_proof(statement.value(), LABEL, std::span(proof, len)), "ok");
  zintra_free_proof(proof, len);
}

}  // namespace
}  // namespace zintra
