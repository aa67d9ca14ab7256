/*
 * Builds the integer arithmetic chiplet: its column numbers, polynomial constraints and bus
 * endpoint, joined by the factory into one validated definition. IntArithColumns numbers the
 * virtual columns, and the expander made in compute, the circuit and the endpoint all depend on
 * that numbering, so they must change together. The factory calls compute first and derives
 * everything else from the layout it returns. The order in which build_arithmetic_circuit adds
 * constraints matters too, because the native kernel selects its coefficients by root position.
 */
#include "chiplets/arith/arith_chiplet.h"

#include <array>
#include <string>

#include "chiplets/circuit.h"
#include "chiplets/gadgets.h"
#include "core/abort.h"
#include "statement/bus_rules.h"

namespace zintra {
namespace {

constexpr std::string_view LINK_BUS = "int_arith_link";
constexpr uint64_t PHYSICAL_WIDTH = 12;

ProverError arithmetic_error(std::string_view message) {
  return ProverError::protocol("arithmetic", message);
}

// The element whose canonical coordinates are the binary digits of k.
B128 small(uint64_t k) { return B128(k, 0); }

}  // namespace

// The offsets follow the order in which compute adds columns to the expander. For n = 32 the carry
// bits start at 96, the a word is 128, the code 132, the selector 133 and the flags 134 to 139,
// for a width of 140.
IntArithColumns::IntArithColumns(uint64_t n) : bit_width(n) {
  if (n != 32 && n != 64) {
    abort_with("IntArithmeticLayout::compute: bit_width must be 32 or 64, got " +
               std::to_string(n));
  }
  a_bits = 0;
  b_bits = n;
  res_bits = 2 * n;
  carry_bits = 3 * n;
  a_word = 4 * n;
  b_word = 4 * n + 1;
  res_word = 4 * n + 2;
  carry_word = 4 * n + 3;
  opcode_col = 4 * n + 4;
  selector_col = 4 * n + 5;
  op_flags = 4 * n + 6;
  virtual_width = 4 * n + 12;
  physical_width = PHYSICAL_WIDTH;
}

std::vector<ColumnType> IntArithmeticLayout::column_types_of(const IntArithColumns& columns) {
  std::vector<ColumnType> types(4, columns.word_type());
  types.push_back(ColumnType::B32);
  types.insert(types.end(), 7, ColumnType::Bit);
  check(types.size() == columns.physical_width, "IntArithmeticLayout: column type count");
  return types;
}

Result<IntArithmeticLayout> IntArithmeticLayout::compute(uint64_t bit_width, uint64_t num_rows,
                                                         uint64_t op_count) {
  // Tested before IntArithColumns is constructed, since that constructor aborts on a bad width
  // while callers of compute expect an error.
  if (bit_width != 32 && bit_width != 64) return arithmetic_error("bit_width must be 32 or 64");
  // Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a power of two; 6 & 5 = 4
  // is refused, 8 & 7 = 0 accepted.
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0) {
    return arithmetic_error("num_rows must be a power of 2");
  }
  if (op_count > num_rows) return arithmetic_error("op count exceeds num_rows");
  const IntArithColumns columns(bit_width);
  VirtualExpanderBuilder builder;
  builder.expand_bits(4, columns.word_type())
      .reuse_pass_through(0, 4)
      .pass_through(1, ColumnType::B32)
      .control_bits(7);
  Result<VirtualExpander> expander = builder.build();
  if (!expander.ok()) return expander.error();
  return IntArithmeticLayout{std::move(expander).value(),
                             std::string(LINK_BUS),
                             column_types_of(columns),
                             bit_width,
                             num_rows,
                             op_count,
                             columns};
}

PermutationCheckSpec int_arith_link_service(const IntArithmeticLayout& layout) {
  Service s;
  s.name = std::string(LINK_BUS);
  s.kind = BusKind::Permutation;
  for (std::string_view label : {"kappa_val_a", "kappa_val_b", "kappa_val_res", "kappa_opcode"}) {
    s.slots.push_back({ServiceSlot::Value{label}});
  }
  // The rank slot has no column behind it, so four columns are given for five slots, in the order
  // of the labels above.
  s.slots.push_back({ServiceSlot::EmitRank{}});
  const IntArithColumns& c = layout.columns;
  const std::array<uint64_t, 4> values = {c.a_word, c.b_word, c.res_word, c.opcode_col};
  Result<PermutationCheckSpec> spec = s.responder_spec(values, c.selector_col);
  if (!spec.ok()) abort_with("service slots match the responder columns");
  return std::move(spec).value();
}

ConstraintAst build_arithmetic_circuit(const IntArithmeticLayout& layout) {
  const IntArithColumns& col = layout.columns;
  const uint64_t n = col.bit_width;
  Circuit c;
  const Expr one = c.constant(B128::one());
  const Expr zero = c.constant(B128::zero());
  // Column k becomes node k + 2.
  const std::vector<Expr> a = input_range(c, col.a_bits, n);
  const std::vector<Expr> b = input_range(c, col.b_bits, n);
  const std::vector<Expr> r = input_range(c, col.res_bits, n);
  const std::vector<Expr> w = input_range(c, col.carry_bits, n);
  const std::vector<Expr> words = input_range(c, col.a_word, 12);
  const Expr opc = words[4], sel = words[5];
  const std::vector<Expr> f(words.begin() + 6, words.end());
  const Expr f_add = f[0], f_sub = f[1], f_and = f[2], f_xor = f[3], f_not = f[4], f_lt = f[5];
  // Carry (or borrow) into bit i: none into bit 0, the carry word's bit i - 1 afterwards.
  std::vector<Expr> cin{zero};
  // After this cin has n + 1 entries: cin[i + 1] is w[i], and w[n - 1] is the carry out of the top
  // bit.
  for (uint64_t i = 0; i < n; ++i) cin.push_back(w[i]);

  for (const Expr& x : f) boolean_constraint(c, x);
  for (size_t j = 0; j < f.size(); ++j)
    for (size_t k = j + 1; k < f.size(); ++k) c.constrain(f[j].mul(f[k]));
  // Addition in this field is XOR, and the pair products above allow at most one set flag, so the
  // selector is 1 exactly when one flag is set. A row with selector 0 therefore has no flag and a
  // zero code.
  c.constrain(f_add.add(f_sub).add(f_and).add(f_xor).add(f_not).add(f_lt).add(sel));
  c.constrain(opc.add(f_sub)
                  .add(f_and.scale(small(2)))
                  .add(f_xor.scale(small(3)))
                  .add(f_not.scale(small(4)))
                  .add(f_lt.scale(small(5))));
  bit_packing(c, words[0], a);
  bit_packing(c, words[1], b);
  bit_packing(c, words[2], r);
  bit_packing(c, words[3], w);

  if (cin.size() != n + 1) {
    abort_with("add_carry_chain_with_carry_in_gated: carry_bits length " +
               std::to_string(cin.size()) + " != n+1 (" + std::to_string(n + 1) + ")");
  }
  const Expr one_add = c.constant(B128::one());
  // For a = 3 and b = 1 the low result bits are 0, 0, 1 and the carries 1, 1, 0, which gives 4.
  // The top carry is not forced to zero, so sums wrap modulo 2^n.
  for (uint64_t i = 0; i < n; ++i) {
    const Expr cc = cin[i], cn = cin[i + 1];
    c.zero_when(f_add, r[i].mul(r[i].add(one_add)));
    c.zero_when(f_add, cn.mul(cn.add(one_add)));
    c.zero_when(f_add, r[i].add(a[i]).add(b[i]).add(cc));
    c.zero_when(f_add, cn.add(a[i].mul(b[i])).add(a[i].mul(cc)).add(b[i].mul(cc)));
  }
  if (cin.size() != n + 1) {
    abort_with("sub_borrow_chain_gated: borrow_bits length " + std::to_string(cin.size()) +
               " != n+1 (" + std::to_string(n + 1) + ")");
  }
  const Expr one_sub = c.constant(B128::one());
  // cin[0] is the zero constant, so this root always vanishes, but it still takes a position: the
  // kernel steps over one coefficient here, and dropping the root would shift all later ones.
  c.zero_when(f_sub, cin[0]);
  for (uint64_t i = 0; i < n; ++i) {
    const Expr cc = cin[i], cn = cin[i + 1];
    c.zero_when(f_sub, r[i].mul(r[i].add(one_sub)));
    c.zero_when(f_sub, cn.mul(cn.add(one_sub)));
    c.zero_when(f_sub, r[i].add(a[i]).add(b[i]).add(cc));
    // The borrow out is the majority of not-a, b and the borrow in. For 1 - 2 the result bits are
    // all 1 and the borrows are 0, 1, 1, and so on, which is 2^n - 1.
    c.zero_when(f_sub,
                cn.add(b[i]).add(a[i].mul(b[i])).add(cc).add(a[i].mul(cc)).add(b[i].mul(cc)));
  }
  // The shared loop interleaves the roots as and, xor, not for each bit; the kernel reads them
  // back with a stride of 3.
  for (uint64_t i = 0; i < n; ++i) {
    c.zero_when(f_and, r[i].add(a[i].mul(b[i])));
    c.zero_when(f_xor, r[i].add(a[i]).add(b[i]));
    c.zero_when(f_not, r[i].add(a[i]).add(one));
  }
  for (uint64_t i = 0; i < n; ++i) {
    const Expr cc = cin[i];
    c.zero_when(f_lt,
                w[i].add(b[i]).add(a[i].mul(b[i])).add(cc).add(a[i].mul(cc)).add(b[i].mul(cc)));
  }
  // The comparison is unsigned: a < b exactly when a - b borrows out of the top bit. For a = 2 and
  // b = 5 the borrows run 1, 0, 1 and then stay 1, so bit 0 of the result is 1 and the loop below
  // clears the others.
  c.zero_when(f_lt, r[0].add(w[n - 1]));
  for (uint64_t j = 1; j < n; ++j) c.zero_when(f_lt, r[j]);
  // The factor is 0 on add, sub and less-than rows, which use the carry word, and 1 on and, xor,
  // not and flagless rows, where the word must be zero.
  c.zero_when(one.add(f_add).add(f_sub).add(f_lt), words[3]);
  return std::move(c).into_ast();
}

std::string arithmetic_chiplet_name() { return "ArithmeticChiplet"; }

std::optional<ChipletDef> arithmetic_chiplet_factory(uint64_t bit_width) {
  // One row and one operation suffice to get the columns and circuit, which depend on the width
  // alone; the selector's cadence below takes its count of 1 from here.
  Result<IntArithmeticLayout> computed = IntArithmeticLayout::compute(bit_width, 1, 1);
  if (!computed.ok()) return std::nullopt;
  const IntArithmeticLayout& layout = computed.value();
  PermutationCheck endpoint{layout.bus_id, int_arith_link_service(layout)};
  if (!check_bus_clock(endpoint.spec).ok()) return std::nullopt;
  FixedShape::Cadence pin;
  pin.stride = 1;
  pin.count = layout.op_count;
  pin.origin = 0;
  pin.values = {B128::one()};

  ChipletDef def;
  def.name = arithmetic_chiplet_name();
  def.num_columns = layout.columns.virtual_width;
  def.column_layout = layout.column_types;
  def.virtual_column_layout = layout.expander.virtual_layout;
  def.virtual_expander = layout.expander;
  def.constraint_ast = build_arithmetic_circuit(layout);
  def.fixed_columns = {FixedColumn{layout.columns.selector_col, FixedShape{std::move(pin)}}};
  def.permutation_checks.push_back(std::move(endpoint));
  Result<ChipletDef> valid = ChipletDef::validate(std::move(def), ChipletDefOrigin::Factory);
  if (!valid.ok()) return std::nullopt;
  return std::move(valid).value();
}

}  // namespace zintra
