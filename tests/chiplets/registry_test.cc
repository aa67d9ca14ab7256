/*
 * Checks that a chiplet definition keeps its identity whichever way it reaches the registry: built
 * in memory, or written to a bundle and decoded again. Small hand-made definitions test keyed
 * lookup with factories and builders that count their calls. The built-in entries are then matched
 * through their stored forms, first from their own factories and then, for SHA-256, from a
 * definition with a different node order. A last definition mixing many features goes through the
 * same bundle round trip. Decoded definitions are read by reference, so the bundle holding them
 * has to outlive every use.
 */
#include "chiplets/registry.h"

#include <gtest/gtest.h>

#include <memory>

#include "chiplets/builtin_entries.h"
#include "chiplets/chiplet_def_builder.h"
#include "chiplets/gadgets.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "statement/table_shape.h"
#include "support/ast_builder.h"
#include "testkit/bundle_builder.h"
#include "testkit/chiplet_desc.h"
#include "testkit/sha256_host.h"

namespace zintra {
namespace {

// The width grows with `col`, and the single root reads the last column: `col` = 2 gives three B8
// columns and a root on column 2. Different arguments therefore give definitions that differ in
// both layout and constraint.
ChipletDef one_column_def(uint64_t col) {
  ChipletDef d;
  d.name = "one";
  d.num_columns = col + 1;
  d.column_layout.assign(col + 1, ColumnType::B8);
  d.virtual_column_layout = d.column_layout;
  test::AstBuilder b;
  b.root(b.col(col));
  d.constraint_ast = std::move(b.ast);
  return d;
}

TEST(RegistryTest, BuildingCallsNoFactoryOrBuilder) {
  // The counters are shared pointers because the lambdas are copied into the list and on into the
  // registry; every copy has to count in the same place.
  auto factory_calls = std::make_shared<int>(0);
  auto builder_calls = std::make_shared<int>(0);
  std::vector<BuiltinKernelEntry> list;
  for (uint64_t col = 0; col < 3; ++col) {
    // The key comes from a direct call to `one_column_def`, not through the factory, so preparing
    // the list leaves the counter at zero.
    list.push_back({chiplet_fingerprint(one_column_def(col)),
                    {[factory_calls, col]() -> std::optional<ChipletDef> {
                       ++*factory_calls;
                       return one_column_def(col);
                     },
                     [builder_calls](const SourceColumnMap&, std::span<const B128>,
                                     std::span<const uint64_t>) -> std::unique_ptr<ChipletKernel> {
                       ++*builder_calls;
                       return nullptr;
                     }}});
  }
  const KernelRegistry r = KernelRegistry::from_entries(list);
  EXPECT_EQ(*factory_calls, 0);
  EXPECT_EQ(*builder_calls, 0);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_NE(r.kernel_builder_for(one_column_def(1)), nullptr);
  // The list holds columns 0 to 2, so column 3 is a definition with no entry and the lookup gives
  // null.
  EXPECT_EQ(r.kernel_builder_for(one_column_def(3)), nullptr);
  // Checked again after the lookups: finding a builder must work from the key alone, without
  // making the entry's definition.
  EXPECT_EQ(*factory_calls, 0);
  EXPECT_EQ(KernelRegistry{}.kernel_builder_for(one_column_def(1)), nullptr);
}

// The definition as a bundle decodes it: written as the bundle's one inline chiplet. The
// decoded bundle keeps the interned label texts the definition's views point into.
struct ThroughBundle {
  DecodedBundle bundle;
  const ChipletDef& def() const { return bundle.program.inline_chiplets.at(0); }
};

// Returns the whole decoded bundle, not just the definition, since `def()` refers into it. The
// byte buffers are local and end with this call, so the result may not depend on them. A failed
// decode throws because a gtest ASSERT cannot be used in a function that returns a value.
ThroughBundle through_bundle(const ChipletDef& def) {
  test::BundleDesc desc;
  desc.inline_chiplets = std::vector<test::ChipletDefDesc>{test::describe_chiplet(def)};
  const test::Bytes bytes = test::build_bundle(desc);
  const AlignedBundle aligned(bytes);
  EXPECT_TRUE(verify_bundle(aligned.bytes()).ok());
  auto decoded = decode_bundle(aligned.bytes());
  if (!decoded.ok()) throw std::runtime_error(decoded.error().message());
  return {std::move(decoded).value()};
}

// Every entry's stored key and counts are those of its factory's definition, and its form finds
// that definition, as built and as a bundle decodes it, under its key; every list shares the
// entries' forms.
TEST(RegistryTest, BuiltinKeysAreTheirFactoriesFingerprints) {
  const std::vector<BuiltinKernelEntry> list = builtin_kernel_entries();
  // A second list, to compare form pointers with the first: equal pointers mean one shared form,
  // not two equal ones.
  const std::vector<BuiltinKernelEntry> again = builtin_kernel_entries();
  const KernelRegistry r = KernelRegistry::with_builtins();
  EXPECT_EQ(r.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const BuiltinKernelEntry& e = list[i];
    std::optional<ChipletDef> def = e.entry.factory();
    ASSERT_TRUE(def);
    EXPECT_EQ(chiplet_fingerprint(*def), e.key);
    const ThroughBundle decoded = through_bundle(*def);
    EXPECT_EQ(chiplet_fingerprint(decoded.def()), e.key);
    EXPECT_NE(r.find(e.key), nullptr);
    ASSERT_TRUE(e.form);
    EXPECT_EQ(e.form, again[i].form);
    EXPECT_EQ(e.form->counts(), fingerprinted(*def).counts());
    EXPECT_NE(e.form->get(), nullptr);
    // Both versions must give the very pointer the form holds, which shows the match went through
    // the form and not only that the keys agree.
    for (const ChipletDef* d : {static_cast<const ChipletDef*>(&*def), &decoded.def()}) {
      uint64_t work = 0;
      const KernelRegistry::Match m = r.match(fingerprinted(*d), work);
      ASSERT_TRUE(m.known && m.key);
      EXPECT_EQ(*m.key, e.key);
      EXPECT_EQ(m.form, e.form->get());
    }
  }
}

// The SHA-256 chiplet as a host writes it (its own node order and sharing, through the bundle),
// at every row shape, is found through its form under the entry's key, as hashing finds it.
TEST(RegistryTest, HostWrittenSha256TablesMatchTheirForms) {
  const std::vector<BuiltinKernelEntry> list = builtin_kernel_entries();
  const KernelRegistry r = KernelRegistry::with_builtins();
  // The order matters: position n here is paired with built-in entry 8 + n below, so 4 rounds (n =
  // 2) is checked against entry 10. Inserting or reordering built-in entries before or among these
  // means changing that base.
  const uint64_t rounds[] = {1, 2, 4, 8, 16};
  for (size_t n = 0; n < 5; ++n) {
    const std::vector<uint8_t> bytes = test::sha256_host_definition_bundle(rounds[n], 1);
    const AlignedBundle aligned(bytes);
    Result<DecodedBundle> decoded = decode_bundle(aligned.bytes());
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const ChipletDef& written = decoded.value().program.chiplet_defs.at(0);
    uint64_t work = 0;
    const KernelRegistry::Match m = r.match(fingerprinted(written), work);
    ASSERT_TRUE(m.known && m.key) << rounds[n];
    EXPECT_EQ(*m.key, list[8 + n].key);
    EXPECT_EQ(*m.key, chiplet_fingerprint(written));
    // One step per root and per child reference at most.
    uint64_t references = written.constraint_ast.roots.size();
    // A shared node counts once for each reference to it. Two roots on the same addition of two
    // columns give 2 + 2 = 4 references, although there are only three nodes.
    for (const AstNode& node : written.constraint_ast.nodes)
      for_each_ast_child(node, [&](uint32_t) { ++references; });
    EXPECT_GT(work, 0u);
    EXPECT_LE(work, references);
  }
}

// A definition with an expander, every bus source kind, fixed columns, a boundary and an
// inline sub-chiplet, as the chiplet builders make them.
ChipletDef sample_def() {
  const B128 k(0x0123456789abcdef, 0xfedcba9876543210);
  ChipletDefBuilder b("sample", 8);
  // The packed word's bits take columns 0 to 31, which is why the numbering noted below starts at
  // 32. The literal column numbers in the rest of this function depend on this order of pushes.
  const Packed word = b.layout.push_packed_words(1);
  b.layout.reuse(0, 1);                       // 32
  b.layout.push_columns(2, ColumnType::Bit);  // 33, 34
  b.layout.push_columns(1, ColumnType::B64);  // 35
  Circuit& c = b.circuit;
  bit_packing(c, c.input(32, false), input_range(c, word.base, 32));
  boolean_constraint(c, c.input(34, false));
  // On rows where column 33 is set, the next row's column 35 plus k times the current one must be
  // zero. This puts a next-row read and a scale node into the tree.
  c.zero_when(c.input(33, false), c.input(35, true).add(c.input(35, false).scale(k)));
  c.constrain(Expr::sum(c, std::vector<Expr>{c.input(32, true), c.constant(k)}), "sum");
  b.fixed_columns = {{33, {FixedShape::Cadence{1, 2, 0, {B128::one()}}}},
                     {34, {FixedShape::Periodic{2, {B128::one(), B128::zero()}}}}};
  auto source = [](SourceKind kind, std::string_view label) { return BusSource{kind, label}; };
  PermutationCheck ord;
  ord.bus_id = "sample::ord";
  ord.spec.selector = 33;
  ord.spec.sources = {source({SourceKind::Column{32}}, "v"), source({SourceKind::Constant{k}}, "k"),
                      source({SourceKind::EmitRank{EmitSide::Requester}}, "kappa_emit_rank")};
  PermutationCheck back = ord;
  // `back` differs from `ord` only in the side of its emit rank, so the two sides must stay
  // distinct through encoding.
  back.spec.sources[2] = source({SourceKind::EmitRank{EmitSide::Responder}}, "kappa_emit_rank");
  PermutationCheck look;
  look.bus_id = "sample::look";
  look.spec.kind = BusKind::Lookup;
  look.spec.selector = 34;
  look.spec.recv_selector = 33;
  look.spec.sources = {
      source({SourceKind::Columns{{0, 1}}}, "cs"), source({SourceKind::RowIndexByte{2}}, "rb"),
      source({SourceKind::RowIndexLeBytes{3}}, "le"), source({SourceKind::PhaseColumn{34}}, "ph")};
  // The lookup has to stay third: the round-trip test reads its receive selector at index 2.
  b.permutation_checks = {ord, back, look};
  b.boundary_constraints = {{35, 1, {BoundaryTarget::Constant{k}}}};
  b.inline_chiplets = {one_column_def(0)};
  // The fields are the inline chiplet's index, its root offset and its column offset; the
  // round-trip test looks for the 34 again.
  b.inline_chiplet_kernels = {{0, 1, 34}};
  auto def = std::move(b).finish();
  EXPECT_TRUE(def.ok()) << def.error().message();
  // A failed build is recorded as a test failure and yields an empty definition, so the caller's
  // check for an expander stops the test.
  return def.ok() ? std::move(def).value() : ChipletDef{};
}

TEST(RegistryTest, FingerprintSurvivesTheBundle) {
  const ChipletDef def = sample_def();
  // Without an expander the round trip would not exercise that part of the encoding, so its
  // presence is required first.
  ASSERT_TRUE(def.virtual_expander);
  const ThroughBundle round_trip = through_bundle(def);
  const ChipletDef& decoded = round_trip.def();
  EXPECT_EQ(chiplet_fingerprint(decoded), chiplet_fingerprint(def));
  // The fingerprint check covers the definition as a whole; the separate comparisons show which
  // part was lost when it fails, and check fields directly without relying on the hash to include
  // them.
  EXPECT_EQ(decoded.name, def.name);
  EXPECT_EQ(decoded.column_layout, def.column_layout);
  EXPECT_EQ(decoded.effective_virtual_layout(), def.effective_virtual_layout());
  EXPECT_EQ(decoded.constraint_ast.labels, def.constraint_ast.labels);
  EXPECT_EQ(decoded.fixed_columns.size(), 2u);
  EXPECT_EQ(decoded.boundary_constraints.size(), 1u);
  EXPECT_EQ(decoded.permutation_checks[2].spec.recv_selector, 33u);
  ASSERT_EQ(decoded.inline_chiplets.size(), 1u);
  EXPECT_EQ(chiplet_fingerprint(decoded.inline_chiplets[0]),
            chiplet_fingerprint(def.inline_chiplets[0]));
  ASSERT_EQ(decoded.inline_chiplet_kernels.size(), 1u);
  EXPECT_EQ(decoded.inline_chiplet_kernels[0].column_offset, 34u);
}

}  // namespace
}  // namespace zintra
