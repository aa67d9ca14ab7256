// Small borrowed buffers of every element type, for tests that build sources by address.
#pragma once

#include <cstdint>
#include <vector>

#include "field/b128.h"

namespace zintra::test_support {

struct SourceData {
  std::vector<B128> v1 = std::vector<B128>(8, B128::one());
  std::vector<B128> v2 = std::vector<B128>(8, B128::one());  // equal contents, other address
  uint32_t col32[8] = {};
  uint16_t col16[8] = {};
  uint8_t col8[8] = {};
  uint8_t bits[8] = {};
  uint64_t idx[8] = {};
};

}  // namespace zintra::test_support
