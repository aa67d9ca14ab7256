/*
 * Forwards products and squares to the implementation that clmul_ops() returns.
 */
#include "field/b128.h"

#include "field/clmul.h"

namespace zintra {

B128 mul(B128 a, B128 b) { return clmul_ops().mul(a, b); }
B128 square(B128 a) { return clmul_ops().square(a); }

}  // namespace zintra
