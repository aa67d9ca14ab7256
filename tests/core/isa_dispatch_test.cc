#include "core/isa_dispatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/expect_abort.h"

namespace zintra {
namespace {

// A layer with one entry; each table's entry tags its result with the table.
struct TagOps {
  int (*tag)(int x);
};

constexpr TagOps PORTABLE{[](int x) { return x; }};
constexpr TagOps RUNS{[](int x) { return 100 + x; }};
constexpr TagOps MISSING{[](int x) { return 200 + x; }};
constexpr TagOps FASTEST{[](int x) { return 300 + x; }};

constexpr bool never(const CpuFeatures&) { return false; }

// Portable, one path the processor runs, one it lacks, the fastest again runnable: detection
// takes the last runnable one, not the last listed nor the first beyond portable.
constexpr IsaTable<TagOps> TABLES[] = {{IsaPath::Portable, runs_anywhere, &PORTABLE},
                                       {IsaPath::Pclmul, runs_anywhere, &RUNS},
                                       {IsaPath::Neon, never, &MISSING},
                                       {IsaPath::Avx2, runs_anywhere, &FASTEST}};
constexpr IsaTable<TagOps> LAST_MISSING[] = {{IsaPath::Portable, runs_anywhere, &PORTABLE},
                                             {IsaPath::Avx2, runs_anywhere, &FASTEST},
                                             {IsaPath::Neon, never, &MISSING}};

extern IsaDispatch<TagOps> fresh, listing, forced_first, last_missing;
constexpr TagOps FRESH_BOOT{first_use<fresh, &TagOps::tag>};
constexpr TagOps LISTING_BOOT{first_use<listing, &TagOps::tag>};
constexpr TagOps FORCED_BOOT{first_use<forced_first, &TagOps::tag>};
constexpr TagOps LAST_MISSING_BOOT{first_use<last_missing, &TagOps::tag>};
constinit IsaDispatch<TagOps> fresh{"tag", TABLES, &FRESH_BOOT};
constinit IsaDispatch<TagOps> listing{"tag", TABLES, &LISTING_BOOT};
constinit IsaDispatch<TagOps> forced_first{"tag", TABLES, &FORCED_BOOT};
constinit IsaDispatch<TagOps> last_missing{"tag", LAST_MISSING, &LAST_MISSING_BOOT};

TEST(IsaDispatch, FirstCallInstallsTheFastestRunnablePathAndForwards) {
  EXPECT_EQ(&fresh.ops(), &FRESH_BOOT);
  EXPECT_EQ(fresh.ops().tag(7), 307);  // through the bootstrap entry
  EXPECT_EQ(&fresh.ops(), &FASTEST);
  EXPECT_EQ(fresh.active_path(), IsaPath::Avx2);
  // A stale copy of the bootstrap entry forwards to the installed table.
  EXPECT_EQ(FRESH_BOOT.tag(1), 301);

  EXPECT_EQ(last_missing.active_path(), IsaPath::Avx2);
  EXPECT_EQ(last_missing.ops().tag(0), 300);
}

TEST(IsaDispatch, ListsRunnablePathsInOrderAndForcesEachOrAborts) {
  EXPECT_EQ(listing.available(),
            (std::vector<IsaPath>{IsaPath::Portable, IsaPath::Pclmul, IsaPath::Avx2}));
  EXPECT_EQ(listing.table(IsaPath::Neon), nullptr);   // listed but not runnable
  EXPECT_EQ(listing.table(IsaPath::AesNi), nullptr);  // not a path of the layer
  const std::pair<IsaPath, int> want[] = {
      {IsaPath::Portable, 5}, {IsaPath::Pclmul, 105}, {IsaPath::Avx2, 305}};
  for (auto [path, result] : want) {
    listing.force(path);
    EXPECT_EQ(listing.active_path(), path);
    EXPECT_EQ(listing.ops().tag(5), result) << isa_path_name(path);
  }
  listing.force(IsaPath::Pclmul);
  EXPECT_ABORT(listing.force(IsaPath::Neon), "tag path neon unavailable on this processor");
  EXPECT_EQ(listing.ops().tag(0), 100);  // the failed force left the path alone
  listing.force(IsaPath::Avx2);
}

TEST(IsaDispatch, APathForcedBeforeFirstUseStays) {
  forced_first.force(IsaPath::Portable);
  EXPECT_EQ(FORCED_BOOT.tag(2), 2);  // a bootstrap call after the force keeps it
  EXPECT_EQ(forced_first.active_path(), IsaPath::Portable);
}

TEST(IsaDispatch, PathNames) {
  const std::pair<IsaPath, const char*> names[] = {{IsaPath::Portable, "portable"},
                                                   {IsaPath::Pclmul, "pclmul"},
                                                   {IsaPath::Avx2, "avx2"},
                                                   {IsaPath::Neon, "neon"},
                                                   {IsaPath::AesNi, "aesni"}};
  for (auto [path, name] : names) EXPECT_STREQ(isa_path_name(path), name);
}

}  // namespace
}  // namespace zintra
