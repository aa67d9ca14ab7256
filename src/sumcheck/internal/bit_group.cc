#include "sumcheck/internal/bit_group.h"

#include <utility>

#include "core/abort.h"

namespace zintra {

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
