#include "chiplets/registry.h"

#include <gtest/gtest.h>

#include <memory>

#include "chiplets/builtin_entries.h"
#include "support/ast_builder.h"

namespace zintra {
namespace {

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
  auto factory_calls = std::make_shared<int>(0);
  auto builder_calls = std::make_shared<int>(0);
  std::vector<BuiltinKernelEntry> list;
  for (uint64_t col = 0; col < 3; ++col) {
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
  EXPECT_EQ(r.kernel_builder_for(one_column_def(3)), nullptr);
  EXPECT_EQ(*factory_calls, 0);
  EXPECT_EQ(KernelRegistry{}.kernel_builder_for(one_column_def(1)), nullptr);
}

TEST(RegistryTest, BuiltinKeysAreTheirFactoriesFingerprints) {
  const std::vector<BuiltinKernelEntry> list = builtin_kernel_entries();
  const KernelRegistry r = KernelRegistry::with_builtins();
  EXPECT_EQ(r.size(), list.size());
  for (const BuiltinKernelEntry& e : list) {
    std::optional<ChipletDef> def = e.entry.factory();
    ASSERT_TRUE(def);
    EXPECT_EQ(chiplet_fingerprint(*def), e.key);
    EXPECT_NE(r.find(e.key), nullptr);
  }
}

}  // namespace
}  // namespace zintra
