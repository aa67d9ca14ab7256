// The affine rows of an outer statement as its verifier reads them: sums of coefficients times
// wires (pad entries or components of product wires) equal to constants.
#pragma once

#include <cstdint>
#include <vector>

#include "field/b128.h"

namespace zintra::test {

// A wire: pad entry `index`, or component 0, 1, 2 (a, b, c) of product wire `index`.
struct OuterWire {
  bool aux = false;
  uint8_t component = 0;
  uint64_t index = 0;
};

struct OuterAffineTerm {
  OuterWire wire;
  B128 coeff;  // internal basis
};

// sum of coeff * wire over the terms = constant.
struct OuterAffineRow {
  std::vector<OuterAffineTerm> terms;
  B128 constant;
};

}  // namespace zintra::test
