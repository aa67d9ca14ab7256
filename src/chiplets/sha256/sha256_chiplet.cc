/*
 * Describes one SHA-256 compression as a table of bit-level constraints in characteristic two,
 * where addition is XOR and a sum constrained to zero states an equality. The build picks a
 * layout, declares the columns in that order, fills the fixed selectors and round constants, then
 * emits each round's constraints and finally the links between rows. Within a row, a list of eight
 * state words and a growing message schedule carry the data from round to round. Intermediate
 * words are committed columns, so each constraint reads plain bits instead of nested products. The
 * factory wraps the smallest such table, one block long, and validates it.
 */
#include "chiplets/sha256/sha256_chiplet.h"

#include <array>
#include <string>

#include "chiplets/chiplet_def_builder.h"
#include "chiplets/sha256/constants.h"
#include "core/abort.h"
#include "statement/service.h"

namespace zintra {
namespace {

void check_word(std::span<const Expr> w, const char* what) { check(w.size() == 32, what); }

// Bit i of Σ: x[i + r] + x[i + s] + x[i + t], all rotations.
std::vector<Expr> rotations3(std::span<const Expr> x, unsigned r, unsigned s, unsigned t,
                             Circuit& circuit) {
  check_word(x, "big_sigma: word of 32 bits");
  std::vector<Expr> out;
  out.reserve(32);
  for (unsigned i = 0; i < 32; ++i) {
    // Bit 0 is the least significant, so bit i of a right rotation by r is bit i + r of the input,
    // wrapped: with r = 6, bit 30 reads bit 4.
    const std::array<Expr, 3> terms = {x[(i + r) % 32], x[(i + s) % 32], x[(i + t) % 32]};
    out.push_back(Expr::sum(circuit, terms));
  }
  return out;
}

std::vector<Expr> word_bits(Circuit& c, const Packed& p, uint64_t j) {
  const ColRange r = p.bits(j);
  return input_range(c, r.start, r.len);
}

}  // namespace

// The slot order is a contract with the build, which lists its bus columns in the same sequence:
// input state, message, output state. The rank slot comes last and has no column in that list.
Service sha256_rounds_schema() {
  Service s;
  s.name = std::string(SHA256_BUS_ID);
  s.kind = BusKind::Permutation;
  static constexpr std::array<std::string_view, 8> IN = {
      "sha256_in_0", "sha256_in_1", "sha256_in_2", "sha256_in_3",
      "sha256_in_4", "sha256_in_5", "sha256_in_6", "sha256_in_7"};
  static constexpr std::array<std::string_view, 16> MSG = {
      "sha256_msg_0",  "sha256_msg_1",  "sha256_msg_2",  "sha256_msg_3",
      "sha256_msg_4",  "sha256_msg_5",  "sha256_msg_6",  "sha256_msg_7",
      "sha256_msg_8",  "sha256_msg_9",  "sha256_msg_10", "sha256_msg_11",
      "sha256_msg_12", "sha256_msg_13", "sha256_msg_14", "sha256_msg_15"};
  static constexpr std::array<std::string_view, 8> OUT = {
      "sha256_out_0", "sha256_out_1", "sha256_out_2", "sha256_out_3",
      "sha256_out_4", "sha256_out_5", "sha256_out_6", "sha256_out_7"};
  for (std::string_view l : IN) s.slots.push_back({ServiceSlot::Value{l}});
  for (std::string_view l : MSG) s.slots.push_back({ServiceSlot::Value{l}});
  for (std::string_view l : OUT) s.slots.push_back({ServiceSlot::Value{l}});
  s.slots.push_back({ServiceSlot::EmitRank{}});
  return s;
}

namespace {

FixedColumn cadence(uint64_t col, std::vector<B128> values) {
  FixedShape::Cadence shape;
  // The stride is read before the values are moved out of the argument; after the move the size
  // could no longer be relied on.
  shape.stride = values.size();
  shape.count = 1;
  shape.origin = 0;
  shape.values = std::move(values);
  return {col, FixedShape{std::move(shape)}};
}

// A word of the working state: its bits and its value column.
struct StateWord {
  // Both pointers refer to column groups owned by the chiplet under construction, so a StateWord
  // is used only while that object stays in place.
  const Packed* bits;
  const ColRange* values;
  uint64_t word;
};

}  // namespace

Result<Sha256Layout> Sha256Layout::compute(uint64_t r) {
  // Leaves R = 1, 2, 4, 8 or 16. The lower bound is tested first, so the remainder is never taken
  // by zero.
  if (r < 1 || r > 16 || 64 % r != 0) {
    return ProverError::protocol("sha256_chiplet", "rounds_per_row must divide 64 and be at most 16");
  }
  Sha256Layout l;
  l.rounds_per_row = r;
  // The 32 fixed words are 8 in, 16 message and 8 out. Each round adds 16: a, e, the schedule
  // word, Ch, Maj, ten carries and a constant. R = 4 gives 96 words, with the selectors at columns
  // 96, 97 and 98.
  l.column_types.assign(32 + 16 * r, ColumnType::B32);
  l.column_types.insert(l.column_types.end(), 3, ColumnType::Bit);
  l.state_in = 0;
  l.message = 8;
  l.state_out = 24;
  l.new_a = 32;
  l.new_e = 32 + r;
  l.new_w = 32 + 2 * r;
  l.ch = 32 + 3 * r;
  l.maj = 32 + 4 * r;
  l.carries = 32 + 5 * r;
  l.round_constants = 32 + 15 * r;
  l.block_first = 32 + 16 * r;
  l.block_not_last = 33 + 16 * r;
  l.block_last = 34 + 16 * r;
  return l;
}

std::vector<Expr> sigma_word(std::span<const Expr> x, uint64_t r, uint64_t s, uint64_t t,
                             Circuit& circuit) {
  check_word(x, "sigma_word: word of 32 bits");
  std::vector<Expr> out;
  out.reserve(32);
  for (uint64_t i = 0; i < 32; ++i) {
    const Expr xr = x[(i + r) % 32], xs = x[(i + s) % 32];
    // A right shift brings zeros in at the top, so those bits have no third term. With t = 3, bits
    // 29 to 31 are sums of two.
    if (i + t < 32) {
      const std::array<Expr, 3> terms = {xr, xs, x[i + t]};
      out.push_back(Expr::sum(circuit, terms));
    } else {
      out.push_back(xr.add(xs));
    }
  }
  return out;
}

std::vector<Expr> small_sigma0(std::span<const Expr> w, Circuit& c) { return sigma_word(w, 7, 18, 3, c); }
std::vector<Expr> small_sigma1(std::span<const Expr> w, Circuit& c) { return sigma_word(w, 17, 19, 10, c); }
std::vector<Expr> big_sigma0(std::span<const Expr> a, Circuit& c) { return rotations3(a, 2, 13, 22, c); }
std::vector<Expr> big_sigma1(std::span<const Expr> e, Circuit& c) { return rotations3(e, 6, 11, 25, c); }

std::vector<Expr> add_word32(std::optional<Expr> carry_in, std::span<const Expr> x,
                             std::span<const Expr> y, Circuit& circuit, std::span<const Expr> k) {
  check_word(x, "add_word32: word of 32 bits");
  check_word(y, "add_word32: word of 32 bits");
  check_word(k, "add_word32: word of 32 bits");
  std::vector<Expr> sum;
  sum.reserve(32);
  for (unsigned i = 0; i < 32; ++i) {
    // The carry into bit i is the committed bit k[i - 1], not the carry expression of the bit
    // below. This stops the degree from growing along the word.
    const std::optional<Expr> kin = i == 0 ? carry_in : std::optional<Expr>(k[i - 1]);
    Expr carry = x[i].mul(y[i]);
    if (kin) {
      const std::array<Expr, 3> terms = {x[i], y[i], *kin};
      sum.push_back(Expr::sum(circuit, terms));
      // For bits, (x + c)(y + c) + c equals xy + xc + yc, the majority, since c squared is c; one
      // product suffices. Adding 1 and 1 gives sum bit 0 and k[0] = 1, which then makes sum bit 1
      // equal to 1.
      carry = x[i].add(*kin).mul(y[i].add(*kin)).add(*kin);
    } else {
      sum.push_back(x[i].add(y[i]));
    }
    // Bit 31 is constrained as well, although no sum reads k[31]; leaving that carry out of the
    // result is what reduces the sum mod 2^32.
    circuit.constrain(k[i].add(carry));
  }
  return sum;
}

void constrain_words_equal(Circuit& circuit, std::span<const Expr> a, std::span<const Expr> b) {
  check_word(a, "constrain_words_equal: word of 32 bits");
  check_word(b, "constrain_words_equal: word of 32 bits");
  for (unsigned i = 0; i < 32; ++i) circuit.constrain(a[i].add(b[i]));
}

// The push order has to follow the offsets in Sha256Layout::compute, because the value groups are
// taken from those offsets. The output state gets value columns only, as no constraint reads its
// bits; Ch, Maj and the carries get bits only.
Sha256Columns declare_sha256_columns(ColumnLayoutBuilder& lb, const Sha256Layout& layout) {
  const uint64_t r = layout.rounds_per_row;
  Sha256Columns out;
  Sha256Bits& bits = out.bits;
  Sha256Values& vals = out.values;
  bits.state_in = lb.push_packed_words(8);
  vals.state_in = lb.reuse(layout.state_in, 8);
  bits.message = lb.push_packed_words(16);
  vals.message = lb.reuse(layout.message, 16);
  vals.state_out = lb.push_columns(8, ColumnType::B32);
  bits.new_a = lb.push_packed_words(r);
  vals.new_a = lb.reuse(layout.new_a, r);
  bits.new_e = lb.push_packed_words(r);
  vals.new_e = lb.reuse(layout.new_e, r);
  bits.new_w = lb.push_packed_words(r);
  vals.new_w = lb.reuse(layout.new_w, r);
  bits.ch = lb.push_packed_words(r);
  bits.maj = lb.push_packed_words(r);
  bits.carries = lb.push_packed_words(10 * r);
  bits.round_constants = lb.push_packed_words(r);
  vals.round_constants = lb.reuse(layout.round_constants, r);
  out.block_first = lb.push_columns(1, ColumnType::Bit).start;
  out.block_not_last = lb.push_columns(1, ColumnType::Bit).start;
  out.block_last = lb.push_columns(1, ColumnType::Bit).start;
  return out;
}

Result<Sha256Chiplet> Sha256Chiplet::build(uint64_t num_rows, uint64_t r) {
  ZINTRA_TRY_ASSIGN(Sha256Layout layout, Sha256Layout::compute(r));
  const uint64_t rows_per_block = 64 / r;
  if (num_rows < rows_per_block) {
    return ProverError::protocol("sha256_chiplet", "num_blocks must be 1..=num_rows / rows_per_block");
  }
  // Zero would pass this bit test, but the row minimum above has already excluded it.
  if ((num_rows & (num_rows - 1)) != 0) {
    return ProverError::protocol("circuit", "num_rows must be a power of two");
  }

  ChipletDefBuilder builder("Sha256Chiplet", num_rows);
  Sha256Chiplet out;
  const Sha256Columns columns = declare_sha256_columns(builder.layout, layout);
  out.values = columns.values;
  out.bits = columns.bits;
  out.block_first = columns.block_first;
  out.block_not_last = columns.block_not_last;
  out.block_last = columns.block_last;
  const Sha256Bits& bits = out.bits;
  const Sha256Values& vals = out.values;

  // Fixed columns: the three selectors, then the round constants of each word.
  {
    // With R = 16 a block has four rows, and the selectors read 1,0,0,0 then 1,1,1,0 then 0,0,0,1.
    std::vector<B128> first(rows_per_block, B128::zero()), not_last(rows_per_block, B128::one()),
        last(rows_per_block, B128::zero());
    first[0] = B128::one();
    not_last[rows_per_block - 1] = B128::zero();
    last[rows_per_block - 1] = B128::one();
    builder.fixed_columns.push_back(cadence(out.block_first, std::move(first)));
    builder.fixed_columns.push_back(cadence(out.block_not_last, std::move(not_last)));
    builder.fixed_columns.push_back(cadence(out.block_last, std::move(last)));
    for (uint64_t j = 0; j < r; ++j) {
      std::vector<B128> k(rows_per_block);
      // Row s runs rounds s * r to s * r + r - 1, so each slot j has its own column of constants:
      // with r = 4, row 2 and slot 1 take constant 9.
      for (uint64_t s = 0; s < rows_per_block; ++s) k[s] = B128(SHA256_ROUND_CONSTANTS[s * r + j], 0);
      builder.fixed_columns.push_back(cadence(vals.round_constants.at(j), std::move(k)));
    }
  }

  std::vector<uint64_t> bus_values;
  for (uint64_t k = 0; k < 8; ++k) bus_values.push_back(vals.state_in.at(k));
  for (uint64_t k = 0; k < 16; ++k) bus_values.push_back(vals.message.at(k));
  for (uint64_t k = 0; k < 8; ++k) bus_values.push_back(vals.state_out.at(k));
  // The first row can offer the whole compression: it holds the original state and message, and
  // the output state is kept equal on all rows of the block.
  ZINTRA_TRY_ASSIGN(PermutationCheckSpec spec,
                    sha256_rounds_schema().responder_spec(bus_values, out.block_first));
  builder.permutation_checks.push_back({std::string(SHA256_BUS_ID), std::move(spec)});

  Circuit& c = builder.circuit;
  const Expr not_last = c.input(out.block_not_last, false);
  const Expr last = c.input(out.block_last, false);
  // Entry i is the schedule word i places after the row's first round. The loop appends entries
  // from 16 on, and from j = 2 the lookup at j + 14 already reads one of them.
  std::vector<std::vector<Expr>> schedule;
  for (uint64_t i = 0; i < 16; ++i) schedule.push_back(word_bits(c, bits.message, i));
  std::array<StateWord, 8> state{};
  for (uint64_t k = 0; k < 8; ++k) state[k] = {&bits.state_in, &vals.state_in, k};

  // These constraints carry no selector and hold on every row. The last row must therefore also
  // fill its new schedule words, although no later round uses them. The composite in
  // sha256_composite.cc lays out its 480 terms per round in the order emitted here, so the two
  // orders must change together.
  for (uint64_t j = 0; j < r; ++j) {
    std::array<std::vector<Expr>, 8> w;
    for (unsigned k = 0; k < 8; ++k) w[k] = word_bits(c, *state[k].bits, state[k].word);
    const auto& a = w[0];
    const auto& b = w[1];
    const auto& cc = w[2];
    const auto& d = w[3];
    const auto& e = w[4];
    const auto& f = w[5];
    const auto& g = w[6];
    const auto& h = w[7];
    const std::vector<Expr> ch = word_bits(c, bits.ch, j);
    const std::vector<Expr> maj = word_bits(c, bits.maj, j);
    std::vector<Expr> ch_expr, maj_expr;
    for (unsigned i = 0; i < 32; ++i) {
      // One product each. Ch yields f when e is 1 and g when e is 0. Maj yields b when a equals b,
      // and otherwise b + (b + c) = c.
      ch_expr.push_back(g[i].add(e[i].mul(f[i].add(g[i]))));
      maj_expr.push_back(b[i].add(a[i].add(b[i]).mul(b[i].add(cc[i]))));
    }
    constrain_words_equal(c, ch, ch_expr);
    constrain_words_equal(c, maj, maj_expr);

    // Ten carry words per round, used as n = 0 to 9: addition 3 of round 2 is word 23.
    auto carry = [&c, &bits, j](uint64_t n) { return word_bits(c, bits.carries, 10 * j + n); };
    const std::vector<Expr> k_bits = word_bits(c, bits.round_constants, j);
    const auto s1 = add_word32(std::nullopt, h, big_sigma1(e, c), c, carry(0));
    const auto s2 = add_word32(std::nullopt, s1, ch, c, carry(1));
    const auto s3 = add_word32(std::nullopt, s2, k_bits, c, carry(2));
    const auto t1 = add_word32(std::nullopt, s3, schedule[j], c, carry(3));
    const auto t2 = add_word32(std::nullopt, big_sigma0(a, c), maj, c, carry(4));
    const auto e_next = add_word32(std::nullopt, d, t1, c, carry(5));
    const auto a_next = add_word32(std::nullopt, t1, t2, c, carry(6));
    // Tying the sums to committed words lets the next round read a and e as plain input bits.
    constrain_words_equal(c, word_bits(c, bits.new_e, j), e_next);
    constrain_words_equal(c, word_bits(c, bits.new_a, j), a_next);
    // The right side is built in full before the assignment, so it reads the old entries. Six
    // words only change position and need no new columns; the old d and h drop out, having been
    // absorbed into the new e and a.
    state = {StateWord{&bits.new_a, &vals.new_a, j}, state[0], state[1], state[2],
             StateWord{&bits.new_e, &vals.new_e, j}, state[4], state[5], state[6]};

    // Word t + 16 of the schedule is σ1(word t + 14) + word t + 9 + σ0(word t + 1) + word t, with
    // t = j counted from this row's first round.
    const auto u1 = add_word32(std::nullopt, small_sigma1(schedule[j + 14], c), schedule[j + 9], c, carry(7));
    const auto u2 = add_word32(std::nullopt, u1, small_sigma0(schedule[j + 1], c), c, carry(8));
    const auto u3 = add_word32(std::nullopt, u2, schedule[j], c, carry(9));
    std::vector<Expr> w_new = word_bits(c, bits.new_w, j);
    constrain_words_equal(c, w_new, u3);
    schedule.push_back(std::move(w_new));
  }

  for (uint64_t k = 0; k < 8; ++k) {
    const Expr final_k = c.input(state[k].values->at(state[k].word), false);
    const Expr out_k = c.input(vals.state_out.at(k), false);
    // Inside a block, the next row starts from the state this row ends with and repeats the same
    // output words. The last row is exempt, so nothing ties it to the row after it; there the
    // output must equal the final state. The three constraints per word keep the order in which
    // block_share takes its coefficients.
    c.zero_when(not_last, c.input(vals.state_in.at(k), true).add(final_k));
    c.zero_when(not_last, c.input(vals.state_out.at(k), true).add(out_k));
    c.zero_when(last, out_k.add(final_k));
  }
  for (uint64_t i = 0; i < 16; ++i) {
    // The window slides by r words. With r = 4, the next row's words 0 to 11 are this row's 4 to
    // 15, and its words 12 to 15 are the four new ones.
    const uint64_t src = i + r < 16 ? vals.message.at(i + r) : vals.new_w.at(i + r - 16);
    c.zero_when(not_last, c.input(vals.message.at(i), true).add(c.input(src, false)));
  }

  ZINTRA_TRY_ASSIGN(out.def, std::move(builder).finish());
  // Compares column types only, and all word groups share one type, so the order of those groups
  // must be kept in step with the layout by hand.
  if (out.def.column_layout != layout.column_types) {
    return ProverError::protocol("sha256_chiplet", "physical layout diverged from the circuit declaration");
  }
  out.layout = std::move(layout);
  out.num_rows = num_rows;
  out.num_blocks = 1;
  return out;
}

std::optional<ChipletDef> sha256_chiplet_factory(uint64_t r) {
  // Needed before the call below, whose row count divides by r. Other unsupported values are
  // turned away by the layout: r = 3 asks for 21 rows and yields none.
  if (r == 0) return std::nullopt;
  Result<Sha256Chiplet> built = Sha256Chiplet::build(64 / r, r);
  if (!built.ok()) return std::nullopt;
  Result<ChipletDef> valid =
      ChipletDef::validate(std::move(std::move(built).value().def), ChipletDefOrigin::Factory);
  if (!valid.ok()) return std::nullopt;
  return std::move(valid).value();
}

}  // namespace zintra
