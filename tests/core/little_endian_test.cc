/*
 * Checks little-endian stores and loads, once during compilation and once at run time.
 */
#include "core/little_endian.h"

#include <gtest/gtest.h>

namespace zintra {
namespace {

// Byte order written out by hand, independent of the processor's own order.
static_assert([] {
  uint8_t b[8] = {};
  store_le(b, uint64_t{0x0807060504030201});
  for (int i = 0; i < 8; ++i)
    if (b[i] != i + 1) return false;
  // Offset 6 holds bytes 7 and 8, low byte first, hence 0x0807.
  return load_le<uint64_t>(b) == 0x0807060504030201 && load_le<uint32_t>(b) == 0x04030201 &&
         load_le<uint16_t>(b + 6) == 0x0807;
}());

TEST(LittleEndian, WritesOnlyItsOwnWidthAndRoundTrips) {
  // The 0xaa bytes on both sides would reveal a store that spills over.
  uint8_t b[6] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  store_le(b + 1, uint32_t{0xfedcba98});
  const uint8_t want[6] = {0xaa, 0x98, 0xba, 0xdc, 0xfe, 0xaa};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b[i], want[i]) << i;
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0x8000000000000001}}) {
    uint8_t w[8];
    store_le(w, v);
    EXPECT_EQ(load_le<uint64_t>(w), v);
    // The top bit must land in the last byte.
    EXPECT_EQ(w[7] >> 7, v >> 63);
  }
}

}  // namespace
}  // namespace zintra
