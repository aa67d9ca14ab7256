// A small program for the C-entry tests: a main table of 4096 rows with a Bit column s, B32
// columns x and y and a LastRow fixed column `last` (1 on every row but the last, 0 on the
// last), and two constraints:
//   s * (s + 1) = 0                          s is a bit on every row;
//   last * (x_next + x * y + s) = 0           x[i + 1] = x[i] * y[i] + s[i] on every row but the
//                                             last;
// with x at row 0 pinned to the one public input. Its configuration asks for 100 bits of
// security without zero knowledge. Written with the bundle schema's generated builders and
// zintra.h alone, as a host writes its bundle.
#pragma once

#include <cstdint>
#include <vector>

#include "zintra.h"

namespace zintra::test {

inline constexpr uint64_t EXAMPLE_ROWS = 4096;
// The public input: x at row 0, as a canonical value.
inline constexpr uint32_t EXAMPLE_X0 = 13;

// The bundle and the caller's witness for it. The witness records point into the column
// buffers held here, so the whole is moved, never copied.
struct ExampleProgram {
  std::vector<uint8_t> bundle;
  // The columns in layout order; B32 words in the polynomial basis zintra.h describes.
  std::vector<uint8_t> s;
  std::vector<uint32_t> x;
  std::vector<uint32_t> y;
  std::vector<uint8_t> last;
  std::vector<ZintraWitnessColumn> witness;

  ExampleProgram() = default;
  ExampleProgram(const ExampleProgram&) = delete;
  ExampleProgram& operator=(const ExampleProgram&) = delete;
  ExampleProgram(ExampleProgram&&) = default;
  ExampleProgram& operator=(ExampleProgram&&) = default;
};

// The program's bundle (its trace holding the same columns) and a witness that satisfies it:
// s and y pseudo-random, the same on every platform.
ExampleProgram example_program();

}  // namespace zintra::test
