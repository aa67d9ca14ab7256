// The constant-time check's own check, run by ctest under memcheck with the same options as the
// check itself, which must report it: a lookup and a store at secret indices, a branch on a
// secret, and the byte-indexed tables weight * lift(byte << 8 i) that ring switching read at
// witness bytes before its lifts ran in constant time. Disabled in normal runs.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ct/secret_marks.h"
#include "field/subfield.h"
#include "support/random.h"

namespace zintra {
namespace {

// tables[256 i + l] = weight * lift(l << 8 i): one lookup per byte of a B32 element.
std::vector<B128> byte_lift_tables(B128 weight) {
  std::vector<B128> t(4 * 256);
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t l = 0; l < 256; ++l) t[256 * i + l] = weight * lift_b32(l << (8 * i));
  return t;
}

volatile uint64_t g_odd_rows = 0;

TEST(ConstantTime, DISABLED_LeakyLookupsAreCaught) {
  test_support::Rng rng(7);
  std::vector<uint32_t> column(16);
  for (uint32_t& x : column) x = static_cast<uint32_t>(rng.next());
  const std::vector<B128> tables = byte_lift_tables(rng.b128());
  ct::mark_secret(std::span(column));

  std::vector<B128> acc(column.size());
  for (size_t j = 0; j < column.size(); ++j)
    for (uint32_t i = 0; i < 4; ++i) acc[j] += tables[256 * i + ((column[j] >> (8 * i)) & 0xff)];

  std::array<uint8_t, 256> counts{};
  for (const uint32_t x : column) {
    ++counts[x & 0xff];                      // a store at a secret index
    if (x & 1) g_odd_rows = g_odd_rows + 1;  // a branch on a secret
  }
  ct::mark_published(std::span(acc));
  ct::mark_published(std::span(counts));
  for (size_t j = 0; j < column.size(); ++j) EXPECT_FALSE(acc[j].is_zero() && column[j] != 0);
}

}  // namespace
}  // namespace zintra
