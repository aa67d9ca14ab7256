/*
 * Sets up and frees the storage behind a group's kept bit planes, and builds the record that maps
 * canonical bits to member positions. A cache whose key does not qualify keeps zero windows, so
 * its lookups return null and readers convert the rows themselves.
 */
#include "sumcheck/internal/bit_group.h"

#include <utility>

#include "core/abort.h"
#include "core/wiping.h"

namespace zintra {

void GroupPlaneCache::init(const Key& key) {
  key_ = key;
  const uint64_t rows = key.mask + 1;
  // Windows of 64 rows of a power-of-two row range within the column.
  if (key.width > 3 || rows < 64 || (rows & key.mask) != 0 || rows > key.len) return;
  windows_ = rows / 64;
  lanes_ = uint64_t{8} << key.width;
  // For 4096 rows of width code 3 this is 64 windows of 64 words, 32 KiB.
  planes_ = static_cast<uint64_t*>(
      allocate_wiped_block(windows_ * lanes_ * sizeof(uint64_t), alignof(uint64_t)));
  // The trailing () zeroes the states, and zero is EMPTY.
  state_.reset(new std::atomic<uint8_t>[windows_]());
}

GroupPlaneCache::~GroupPlaneCache() {
  if (planes_ == nullptr) return;
  release_wiped_block(planes_, windows_ * lanes_ * sizeof(uint64_t), alignof(uint64_t), Wipe::On);
}

BitGroup position_index_64(std::vector<uint64_t> members, std::vector<uint8_t> bits,
                           uint8_t width) {
  BitGroup g;
  g.position_of_bit.fill(0xFF);
  for (size_t i = 0; i < bits.size(); ++i) {
    check(bits[i] < 64, "packed bit group bit out of bounds");
    g.position_of_bit[bits[i]] = static_cast<uint8_t>(i);
    g.bit_mask |= uint64_t{1} << bits[i];
  }
  g.members = std::move(members);
  g.bits = std::move(bits);
  g.width = width;
  return g;
}

}  // namespace zintra
