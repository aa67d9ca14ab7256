/*
 * Fills an NTT chiplet's trace and checks that its coefficient reads and writes pair up.
 * ntt_witness writes the fixed columns first, because flags, labels and twiddles steer the rest,
 * then walks the rows in order over a memory of polynomials keyed by label. Each row reads its
 * inputs there, fill_ntt_row computes the outputs and the bits behind them, and selected outputs
 * go back for later rows to read. Row order matters, since accumulators and held inputs also come
 * from the row before. The bit helpers return carries, borrows and partial sums in the shapes the
 * layout's slices expect.
 */
#include "testkit/ntt_witness.h"

#include <set>
#include <stdexcept>

namespace zintra::test {

// Lowest bit first. n may be at most 64, as a wider shift of v is undefined.
BitVec bits_of(uint64_t v, uint64_t n) {
  BitVec out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = (v >> i) & 1;
  return out;
}

// Adds y to x over x's width: a shorter y is extended with zeros and its bits past x are ignored.
// carries has one entry more than x, from the initial 0 to the carry out. For x = 3 in two bits
// and y = 1 the result is 0 and the carries are 0, 1, 1.
ChainBits carry_chain_bits(const BitVec& x, const BitVec& y) {
  ChainBits c{{}, {0}};
  for (size_t i = 0; i < x.size(); ++i) {
    const uint8_t k = c.carries.back();
    const uint8_t yi = i < y.size() ? y[i] : 0;
    c.result.push_back(x[i] ^ yi ^ k);
    c.carries.push_back((x[i] & yi) | (x[i] & k) | (yi & k));
  }
  return c;
}

// Subtracts v from bound - 1 bit by bit. The last borrow is 0 exactly when v < bound, provided
// bound is at least 1 and bound - 1 fits v's width. With bound 5 and three bits, v = 4 ends with
// borrow 0 and v = 5 with borrow 1.
ChainBits range_check_bits(const BitVec& v, uint32_t bound) {
  const uint64_t k = uint64_t{bound} - 1;
  ChainBits c{{}, {0}};
  for (size_t i = 0; i < v.size(); ++i) {
    const uint8_t ki = (k >> i) & 1, br = c.carries.back();
    c.result.push_back(ki ^ v[i] ^ br);
    c.carries.push_back(ki ? (v[i] & br) : (v[i] | br));
  }
  return c;
}

namespace {

// Multiplies by 2^s within n bits; bits pushed to n or beyond are dropped.
BitVec shifted(const BitVec& x, uint64_t s, uint64_t n) {
  BitVec out(n, 0);
  for (uint64_t i = 0; i < x.size() && i + s < n; ++i) out[i + s] = x[i];
  return out;
}

BitVec padded(BitVec x, uint64_t n) {
  if (x.size() < n) x.resize(n, 0);
  return x;
}

uint64_t number(const BitVec& bits) {
  uint64_t v = 0;
  for (size_t i = 0; i < bits.size() && i < 64; ++i) v |= uint64_t{bits[i]} << i;
  return v;
}

}  // namespace

// Adds the copies of a selected by the bits of b, each shifted by its bit's position, one at a
// time. A b of w > 1 bits takes w - 1 additions, each with its own carries: the last gives
// product, the earlier ones sums. For w = 4 that is three carry lists and two sums. b must not be
// empty, since b[0] is read at once.
MulScratch schoolbook_scratch(const BitVec& a, const BitVec& b, const SchoolbookMulLayout& layout) {
  MulScratch m;
  const uint64_t w = b.size();
  m.pp0.resize(layout.operand_width);
  for (uint64_t i = 0; i < layout.operand_width && i < a.size(); ++i) m.pp0[i] = b[0] & a[i];
  if (w == 1) {
    m.product = padded(m.pp0, layout.result_width);
    return m;
  }
  BitVec previous = m.pp0;
  for (uint64_t j = 1; j < w; ++j) {
    const uint64_t n = j + 1 == w ? layout.result_width : layout.sum_widths.at(j - 1);
    BitVec row(n, 0);
    for (uint64_t i = 0; i < a.size() && i + j < n; ++i) row[i + j] = b[j] & a[i];
    // The running sum is widened to this step's width first, because the carry chain is as long as
    // its first operand.
    ChainBits ch = carry_chain_bits(padded(previous, n), row);
    m.carries.push_back(ch.carries);
    if (j + 1 == w) m.product = ch.result;
    else m.sums.push_back(ch.result);
    previous = ch.result;
  }
  return m;
}

// Adds one shifted copy of x per set bit of the constant. 3329 = 1 + 256 + 1024 + 2048 has four,
// so it takes three additions and leaves two intermediate sums.
MulScratch mul_const_scratch(const BitVec& x, uint32_t constant, const MulConstLayout& layout) {
  MulScratch m;
  std::vector<uint64_t> p;
  for (uint64_t i = 0; i < 32; ++i)
    if ((constant >> i) & 1) p.push_back(i);
  // A power of two needs no addition, so there are no carries or sums to record.
  if (p.size() == 1) {
    m.product = shifted(x, p[0], layout.result_width);
    return m;
  }
  BitVec acc;
  for (size_t i = 1; i < p.size(); ++i) {
    const uint64_t n = i + 1 == p.size() ? layout.result_width : layout.result_widths.at(i - 1);
    ChainBits ch = carry_chain_bits(i == 1 ? shifted(x, p[0], n) : padded(acc, n), shifted(x, p[i], n));
    m.carries.push_back(ch.carries);
    if (i + 1 == p.size()) m.product = ch.result;
    else m.sums.push_back(ch.result);
    acc = ch.result;
  }
  return m;
}

B128 fixed_value(const FixedShape& shape, uint64_t row) {
  if (const auto* sp = shape.as<FixedShape::Sparse>()) {
    for (const auto& [r, v] : sp->pairs)
      if (r == row) return v;
    return B128::zero();
  }
  if (const auto* seg = shape.as<FixedShape::Segments>()) {
    // A segment repeats its values `count` times from its origin: origin 4, stride 2 and count 3
    // cover rows 4 to 9, and row 7 takes values[1]. The first segment covering the row wins, and
    // uncovered rows are zero.
    for (const Segment& s : seg->segments)
      if (row >= s.origin && row < s.origin + s.stride * s.count)
        return s.values[(row - s.origin) % s.stride];
    return B128::zero();
  }
  throw std::runtime_error("fixed_value: shape not used by the NTT chiplet");
}

B128 NttTrace::value(uint64_t row, uint64_t col) const {
  // Wraps once, so reading the row after the last one gives row 0; row must stay below 2 * rows.
  if (row >= rows) row -= rows;
  if (col < 32 * bit_words) return B128((at(row, col / 32) >> (col % 32)) & 1, 0);
  return B128(at(row, bit_words + col - 32 * bit_words), 0);
}

void NttTrace::flip(uint64_t row, uint64_t col) {
  if (col < 32 * bit_words) at(row, col / 32) ^= uint32_t{1} << (col % 32);
  else at(row, bit_words + col - 32 * bit_words) ^= 1;
}

void NttTrace::set_value(uint64_t row, uint64_t col, uint32_t v) {
  // Holds for pass-through columns alone: col must be at least 32 * bit_words, or the index lands
  // on another cell.
  at(row, bit_words + col - 32 * bit_words) = v;
}

namespace {

// Writes into one row of the trace. bits() can set bits but not clear them, so the row's bit words
// must be zero beforehand. A range may cross words: four bits from column 30 fill bits 30 and 31
// of word 0, then bits 0 and 1 of word 1.
struct RowWriter {
  NttTrace& t;
  uint64_t row;
  void bits(uint64_t first, const BitVec& b) {
    for (uint64_t i = 0; i < b.size(); ++i)
      if (b[i]) t.at(row, (first + i) / 32) |= uint32_t{1} << ((first + i) % 32);
  }
  void lists(const std::vector<BitRange>& slices, const std::vector<BitVec>& values) {
    // Catches a scratch computation that made more or fewer additions than the layout has slices
    // for.
    if (slices.size() != values.size()) throw std::runtime_error("ntt_witness: scratch shape");
    for (size_t i = 0; i < slices.size(); ++i) bits(slices[i].first, values[i]);
  }
  void value(uint64_t col, uint64_t v) { t.set_value(row, col, static_cast<uint32_t>(v)); }
};

// One modular-addition block for x + y = result + wrap q.
void add_mod_block(RowWriter& wr, const AddModColumns& cols, uint64_t x, uint64_t y,
                   uint64_t result, uint32_t q, uint64_t w) {
  const ChainBits raw = carry_chain_bits(bits_of(x, w), bits_of(y, w));
  // One wrap is enough because x and y are below q. For q = 5, x = 3 and y = 4 the result is 2
  // with wrap 1, and both chains add up to 7. A sum too wide for w bits keeps its top bit in the
  // last carry.
  const uint64_t wrap = x + y >= q ? 1 : 0;
  const ChainBits wrapped = carry_chain_bits(bits_of(result, w), bits_of(wrap ? q : 0, w));
  const ChainBits check = range_check_bits(bits_of(result, w), q);
  wr.bits(cols.raw_sum, raw.result);
  wr.bits(cols.raw_carries, raw.carries);
  wr.bits(cols.wrapped_sum, wrapped.result);
  wr.bits(cols.wrapped_carries, wrapped.carries);
  wr.bits(cols.wrap, {static_cast<uint8_t>(wrap)});
  wr.bits(cols.check_result, check.result);
  wr.bits(cols.check_borrows, check.carries);
}

}  // namespace

// Needs row r's fixed columns and accumulators in place, and v1 and v2 below q. If the row has
// FLAG_MAC_CONTINUE, it also writes the accumulators of row r + 1: a selected output takes out1
// and the others carry over. Refilling such a row with new inputs therefore makes the rows after
// it stale.
void fill_ntt_row(const NttChiplet& chip, NttTrace& t, uint64_t r, uint64_t v1, uint64_t v2) {
  const NttLayout& l = chip.layout;
  const uint32_t q = chip.wiring.params.q;
  const uint64_t w = l.w;
  auto flag = [&](uint64_t row, NttFlag f) { return t.value(row, l.flag(f)).lo; };
  auto cell = [&](uint64_t row, uint64_t col) -> uint64_t { return t.value(row, col).lo; };
  // RowWriter ORs bits in, so leftovers of an earlier fill would otherwise survive.
  for (uint64_t i = 0; i < t.bit_words; ++i) t.at(r, i) = 0;
  {
    RowWriter wr{t, r};
    const uint64_t mac = flag(r, FLAG_MAC), inverse = flag(r, FLAG_INVERSE), sign = flag(r, FLAG_SIGN);
    wr.value(l.value_in1, v1);
    wr.value(l.value_in2, v2);
    // On a MAC row the left operand is the accumulator of the output flagged in out_accumulate, or
    // 0 when none is flagged; v1 then replaces the twiddle as the factor z.
    uint64_t a = v1;
    if (mac) {
      a = 0;
      for (uint64_t o = 0; o < l.m; ++o)
        if (cell(r, l.out_accumulate.at(o))) a = cell(r, l.mac_acc.at(o));
    }
    const uint64_t b = v2;
    const uint64_t z = mac ? v1 : cell(r, l.twiddle);
    // Inverse rows add b and multiply the difference; the others add the product of b.
    uint64_t tt = 0, d = 0, x = 0;
    if (inverse) {
      tt = b;
      d = (a + q - tt) % q;
      x = d;
    } else {
      x = b;
    }
    // With q = 17, a = 3, b = 5 and z = 2, a forward row gets tt = 10, s = 13 and d = 10. An
    // inverse row gets d = 15, product 30 with remainder 13, and s = 8.
    const uint64_t product = z * x;
    const uint64_t quot = product / q, rem = product % q;
    if (!inverse) {
      tt = rem;
      d = (a + q - tt) % q;
    }
    const uint64_t s = (a + tt) % q;
    // The sign flag sends the difference to the first output, so a MAC row with it subtracts its
    // product from the accumulator.
    const uint64_t out1 = sign ? d : s;
    const uint64_t out2 = inverse ? rem : d;
    wr.value(l.value_out1, out1);
    wr.value(l.value_out2, out2);
    // Registers of the next row.
    if (flag(r, FLAG_MAC_CONTINUE) && r + 1 < t.rows)
      for (uint64_t o = 0; o < l.m; ++o)
        t.set_value(r + 1, l.mac_acc.at(o),
                    static_cast<uint32_t>(cell(r, l.out_select.at(o)) ? out1 : cell(r, l.mac_acc.at(o))));
    // Bit area.
    wr.bits(l.lhs_bits, bits_of(a, w));
    wr.bits(l.rhs_bits, bits_of(b, w));
    wr.bits(l.factor_bits, bits_of(z, w));
    wr.bits(l.mul_in_bits, bits_of(x, w));
    wr.bits(l.addend_bits, bits_of(tt, w));
    wr.bits(l.sum_bits, bits_of(s, w));
    wr.bits(l.diff_bits, bits_of(d, w));
    add_mod_block(wr, l.sum_mod, a, tt, s, q, w);
    // The subtraction is restated as the addition d + tt = a + wrap q, so the same block serves.
    // For a = 3, tt = 10 and q = 17 that is 10 + 10 = 3 + 17.
    add_mod_block(wr, l.diff_mod, d, tt, a, q, w);
    // add_mod_block range-checks its result, which in the call above is a, so d needs a check of
    // its own.
    const ChainBits dcheck = range_check_bits(bits_of(d, w), q);
    wr.bits(l.diff_check_result, dcheck.result);
    wr.bits(l.diff_check_borrows, dcheck.carries);
    const MulScratch mul = schoolbook_scratch(bits_of(z, w), bits_of(x, w), l.mul);
    wr.bits(l.pp0_bits, mul.pp0);
    wr.lists(l.mul_sums, mul.sums);
    wr.lists(l.mul_carries, mul.carries);
    wr.bits(l.product_bits, mul.product);
    // Compares the bitwise product with the 64-bit one, so a layout too narrow for it stops here.
    if (number(mul.product) != product) throw std::runtime_error("ntt_witness: product");
    wr.bits(l.quotient_bits, bits_of(quot, w));
    wr.bits(l.remainder_bits, bits_of(rem, w));
    const MulScratch qm = mul_const_scratch(bits_of(quot, w), q, l.qmul);
    wr.bits(l.qmul_bits, qm.product);
    wr.lists(l.qmul_sums, qm.sums);
    wr.lists(l.qmul_carries, qm.carries);
    // This chain adds quot q and rem, giving back the product whose bits are already written, so
    // its carries are all that is left to store.
    wr.bits(l.reduce_carries, carry_chain_bits(qm.product, bits_of(rem, qm.product.size())).carries);
    const ChainBits rcheck = range_check_bits(bits_of(rem, w), q);
    wr.bits(l.rem_check_result, rcheck.result);
    wr.bits(l.rem_check_borrows, rcheck.carries);
  }
}

NttTrace ntt_witness(const NttChiplet& chip, const std::map<uint16_t, Poly>& inputs,
                     std::map<uint16_t, Poly>* outputs) {
  const NttLayout& l = chip.layout;
  NttTrace t;
  t.bit_words = l.bit_words;
  // The pass-through count must equal virtual_width() - 32 * bit_words, as random_ntt_trace
  // computes it.
  t.physical = l.bit_words + 20 + 3 * l.m;
  t.rows = chip.num_rows;
  t.cells.assign(t.rows * t.physical, 0);
  // Fixed columns first.
  std::map<uint64_t, const FixedShape*> fixed;
  for (const FixedColumn& f : chip.def.fixed_columns) fixed[f.col_idx] = &f.shape;
  for (uint64_t r = 0; r < t.rows; ++r)
    for (const auto& [col, shape] : fixed) t.set_value(r, col, static_cast<uint32_t>(fixed_value(*shape, r).lo));
  // Works on a copy, so `inputs` stays unchanged and `outputs` receives the inputs together with
  // everything written.
  std::map<uint16_t, Poly> memory = inputs;
  auto flag = [&](uint64_t r, NttFlag f) { return t.value(r, l.flag(f)).lo; };
  auto cell = [&](uint64_t r, uint64_t col) -> uint64_t { return t.value(r, col).lo; };
  auto read = [&](uint64_t label, uint64_t pos) -> uint64_t {
    auto it = memory.find(static_cast<uint16_t>(label));
    if (it == memory.end()) throw std::runtime_error("ntt_witness: polynomial " + std::to_string(label) + " read before it exists");
    return it->second.at(pos);
  };
  for (uint64_t r = 0; r < t.rows; ++r) {
    const uint64_t v1 = flag(r, FLAG_SEL_IN1) ? read(cell(r, l.poly_in1), cell(r, l.pos1)) : 0;
    // A row without its own second read takes the previous row's value if that row has
    // FLAG_TERM_HOLD, so one read can serve a run of rows.
    uint64_t v2 = 0;
    if (flag(r, FLAG_SEL_IN2)) v2 = read(cell(r, l.poly_in2), cell(r, l.pos2));
    else if (r > 0 && flag(r - 1, FLAG_TERM_HOLD)) v2 = cell(r - 1, l.value_in2);
    fill_ntt_row(chip, t, r, v1, v2);
    // Storing after the fill means a row reads the old coefficients even where it overwrites them.
    // The first write to a label creates an all-zero polynomial.
    if (flag(r, FLAG_SEL_OUT1)) memory[static_cast<uint16_t>(cell(r, l.poly_out))].at(cell(r, l.pos1)) = static_cast<uint32_t>(cell(r, l.value_out1));
    if (flag(r, FLAG_SEL_OUT2)) memory[static_cast<uint16_t>(cell(r, l.poly_out))].at(cell(r, l.pos2)) = static_cast<uint32_t>(cell(r, l.value_out2));
  }
  if (outputs) *outputs = std::move(memory);
  return t;
}

std::vector<CoefEmission> coef_emissions(const NttChiplet& chip, const NttTrace& trace) {
  std::vector<CoefEmission> out;
  for (const PermutationCheck& pc : chip.def.permutation_checks) {
    const uint64_t sel = *pc.spec.selector;
    // The three sources are label, position and value, in that order; a check is a write when its
    // value column is one of the two outputs.
    const bool write = pc.spec.sources[2].source.as<SourceKind::Column>()->col == chip.layout.value_out1 ||
                       pc.spec.sources[2].source.as<SourceKind::Column>()->col == chip.layout.value_out2;
    for (uint64_t r = 0; r < trace.rows; ++r) {
      if (trace.value(r, sel).lo == 0) continue;
      uint64_t v[3];
      for (int s = 0; s < 3; ++s) v[s] = trace.value(r, pc.spec.sources[s].source.as<SourceKind::Column>()->col).lo;
      out.push_back({v[0], v[1], v[2], write ? 1 : -1});
    }
  }
  return out;
}

// Returns a description of the first mismatch found, or an empty string when each (label,
// position) has one write and one read of equal value.
std::string coef_bus_imbalance(const NttChiplet& chip, const NttTrace& trace,
                               const std::map<uint16_t, Poly>& inputs) {
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint64_t, int>>> keys;
  std::set<uint64_t> read_labels;
  for (const CoefEmission& e : coef_emissions(chip, trace)) {
    if (e.poly == 0) return "an emission names label 0";
    keys[{e.poly, e.pos}].push_back({e.value, e.side});
    if (e.side < 0) read_labels.insert(e.poly);
  }
  for (const auto& [label, poly] : inputs)
    for (uint64_t p = 0; p < 256; ++p)
      if (!keys.count({label, p}))
        return "input " + std::to_string(label) + " position " + std::to_string(p) + " is not read";
  // The trace holds no writer for inputs and no reader for final outputs, so the missing partner
  // is added here: a write of the input's coefficient, or a read matching the first entry of a
  // label that is not read anywhere.
  for (auto& [key, list] : keys) {
    const std::string where = std::to_string(key.first) + " position " + std::to_string(key.second);
    if (inputs.count(static_cast<uint16_t>(key.first)))
      list.push_back({inputs.at(static_cast<uint16_t>(key.first))[key.second], 1});
    else if (!read_labels.count(key.first))
      list.push_back({list[0].first, -1});
    // An input position read twice has three entries with the added write, and an intermediate
    // position written but not read has one; both fail here.
    if (list.size() != 2) return std::to_string(list.size()) + " emitters of " + where;
    if (list[0].second + list[1].second != 0) return "two reads or two writes of " + where;
    if (list[0].first != list[1].first) return "read and write of " + where + " differ";
  }
  return "";
}

}  // namespace zintra::test
