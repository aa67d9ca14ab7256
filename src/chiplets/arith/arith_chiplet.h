// The integer arithmetic chiplet: each active row relates two n-bit operands a and b (n = 32
// or 64), a result and a carry word through one of six operations, bit by bit, and answers on
// the "int_arith_link" bus with (a, b, result, opcode).
//
// Physical columns: the words a, b, result and carry (B32 or B64), the operation code (B32),
// the selector and the six one-hot operation flags (Bit). Virtual columns: the bits of the
// four words (bit i of word k at k n + i), the four words again, the code, the selector and
// the flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "field/column_type.h"
#include "statement/bus.h"
#include "statement/constraint_ast.h"
#include "statement/program.h"
#include "statement/service.h"
#include "statement/virtual_expander.h"

namespace zintra {

// Operation codes; also the order of the flag columns.
enum class IntArithOp : uint8_t { Add = 0, Sub = 1, And = 2, Xor = 3, Not = 4, LessThan = 5 };
inline constexpr uint64_t INT_ARITH_OPS = 6;

// Virtual column numbers of the chiplet for one bit width.
struct IntArithColumns {
  uint64_t bit_width = 0;
  uint64_t a_bits = 0;
  uint64_t b_bits = 0;
  uint64_t res_bits = 0;
  uint64_t carry_bits = 0;
  uint64_t a_word = 0;
  uint64_t b_word = 0;
  uint64_t res_word = 0;
  uint64_t carry_word = 0;
  uint64_t opcode_col = 0;
  uint64_t selector_col = 0;
  uint64_t op_flags = 0;  // first of six, in IntArithOp order
  uint64_t virtual_width = 0;
  uint64_t physical_width = 0;

  // Aborts for a width other than 32 or 64.
  explicit IntArithColumns(uint64_t n);
  uint64_t flag(IntArithOp op) const { return op_flags + static_cast<uint64_t>(op); }
  ColumnType word_type() const { return bit_width == 32 ? ColumnType::B32 : ColumnType::B64; }
};

struct IntArithmeticLayout {
  VirtualExpander expander;
  std::string bus_id;
  std::vector<ColumnType> column_types;  // 12 physical types
  uint64_t bit_width = 0;
  uint64_t num_rows = 0;
  uint64_t op_count = 0;
  IntArithColumns columns;

  // ("arithmetic") for a width other than 32 or 64, a height that is not a power of two or
  // more operations than rows.
  static Result<IntArithmeticLayout> compute(uint64_t bit_width, uint64_t num_rows,
                                             uint64_t op_count);
  // The 12 physical types: the word type four times, B32, then Bit seven times.
  static std::vector<ColumnType> column_types_of(const IntArithColumns& columns);
};

// The responder endpoint: a, b, result and opcode words, then the rank clock, selected by the
// selector column.
PermutationCheckSpec int_arith_link_service(const IntArithmeticLayout& layout);

// The 13n + 29 constraints: flag checks (27), the bit-level operation chains (13n + 1, the
// run the native kernel covers, from root 27) and the carry word's zero rule (last).
ConstraintAst build_arithmetic_circuit(const IntArithmeticLayout& layout);

std::string arithmetic_chiplet_name();

// The canonical definition for a bit width, or none (any width but 32 and 64).
std::optional<ChipletDef> arithmetic_chiplet_factory(uint64_t bit_width);

// Roots before the kernel's run, and the run's length for width n.
inline constexpr uint64_t INT_ARITH_LEADING_ROOTS = 27;
constexpr uint64_t int_arith_kernel_roots(uint64_t n) { return 13 * n + 1; }
constexpr uint64_t int_arith_roots(uint64_t n) { return 13 * n + 29; }

}  // namespace zintra
