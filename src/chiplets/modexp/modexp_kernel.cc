#include "chiplets/modexp/modexp_kernel.h"

#include <unordered_map>

#include "chiplets/selection.h"
#include "core/abort.h"
#include "field/basis.h"

namespace zintra {
namespace {

// Source ids of columns [first, first + count) at a row; none when one is missing or does
// not fit 32 bits.
struct Binder {
  const SourceColumnMap& map;
  bool ok = true;

  uint32_t one(uint64_t col, bool next) {
    const std::optional<uint64_t> id = map.find(col, next);
    if (!id || *id > UINT32_MAX) {
      ok = false;
      return 0;
    }
    return static_cast<uint32_t>(*id);
  }
  IdList range(ColRange r, bool next = false) {
    IdList ids;
    ids.reserve(r.len);
    for (uint64_t i = 0; i < r.len; ++i) ids.push_back(one(r.start + i, next));
    return ids;
  }
};

// Every id field of the kernel, for collecting and for rewriting to positions.
template <class Fn>
void for_each_id(ModexpKernel& k, Fn&& fn) {
  const auto lists = [&](auto& arr) {
    for (IdList& l : arr)
      for (uint32_t& id : l) fn(id);
  };
  const auto list = [&](IdList& l) {
    for (uint32_t& id : l) fn(id);
  };
  lists(k.carry_chains);
  lists(k.carry_bits);
  lists(k.carry_shifts);
  lists(k.product_limb_chains);
  lists(k.product_limb_bits);
  lists(k.numbers_cur);
  lists(k.numbers_next);
  lists(k.limb_pair_chains);
  lists(k.limb_pair_bits);
  list(k.carry_top_high_bits);
  list(k.phase);
  list(k.limb_pair_words);
  for (uint32_t* id : {&k.borrow_in, &k.borrow_mid, &k.borrow_in_next, &k.block_last, &k.chain_last,
                       &k.first_row, &k.square_last, &k.digit_word}) {
    fn(*id);
  }
  for (ModexpSide& s : k.sides) {
    for (IdList* l : {&s.digit_bits, &s.operand_bits, &s.digit_chain, &s.digit_squares,
                      &s.partial_products, &s.partial_product_ends_next, &s.low_windows_cur,
                      &s.low_windows_next, &s.high_windows_cur, &s.high_windows_next}) {
      list(*l);
    }
    for (uint32_t& id : s.carries_cur) fn(id);
    for (uint32_t& id : s.carries_next) fn(id);
  }
}

LaneRow sq(const LaneRow& x) { return mul4(x, x); }

}  // namespace

std::optional<ModexpKernel> bind_modexp_columns(const ModexpChiplet& chiplet,
                                                const SourceColumnMap& columns,
                                                std::span<const B128> coefficients,
                                                std::span<const uint64_t> term_offsets) {
  if (coefficients.size() != MODEXP_CONSTRAINTS || term_offsets.size() <= coefficients.size()) {
    return std::nullopt;
  }
  const ModexpLayout& l = chiplet.layout;
  Binder b{columns};
  ModexpKernel k;
  for (unsigned s = 0; s < 2; ++s) {
    ModexpSide& side = k.sides[s];
    side.digit_bits = b.range(l.digit_bits[s]);
    side.operand_bits = b.range((s == 0 ? l.multiplier_packed : l.modulus_packed).bit_range());
    side.partial_products = b.range(l.partial_products[s]);
    for (uint64_t j = 0; j < 64; ++j) {
      side.partial_product_ends_next.push_back(b.one(l.partial_products[s].at(16 * j + 15), true));
    }
    side.digit_chain = b.range(l.digit_chains[s]);
    side.digit_squares = b.range(l.digit_squares[s]);
    side.low_windows_cur = b.range(l.low_windows[s]);
    side.low_windows_next = b.range(l.low_windows[s], true);
    side.high_windows_cur = b.range(l.high_windows[s]);
    side.high_windows_next = b.range(l.high_windows[s], true);
    for (unsigned role = 0; role < 6; ++role)
      side.carries_cur[role] = b.one(l.carries[role][s], false);
    side.carries_next[0] = b.one(l.carries[CARRY_IN_LOW][s], true);
    side.carries_next[1] = b.one(l.carries[CARRY_IN_HIGH][s], true);
    side.side = s;
    side.carry_low_even_word = 2 * s;
    side.carry_low_odd_word = 2 * s + 1;
    side.carry_high_even_word = 2 * s + 4;
    side.carry_high_odd_word = 2 * s + 5;
  }
  for (uint64_t w = 0; w < 8; ++w) {
    k.carry_bits[w] = b.range(l.carry_words_packed.bits(w));
    const IdList tops = b.range({l.carry_top_bits.at(6 * w), 6});
    k.carry_bits[w].insert(k.carry_bits[w].end(), tops.begin(), tops.end());
    k.carry_chains[w] = b.range(l.carry_chains[w]);
    k.carry_shifts[w] = b.range(l.carry_shifts[w]);
  }
  k.carry_top_high_bits = b.range({l.carry_top_bits.at(48), 16});
  k.borrow_in = b.one(l.flags[BORROW_IN], false);
  k.borrow_mid = b.one(l.flags[BORROW_MID], false);
  k.first_row = b.one(l.flags[FIRST_ROW], false);
  k.block_last = b.one(l.flags[BLOCK_LAST], false);
  k.chain_last = b.one(l.flags[CHAIN_LAST], false);
  k.square_last = b.one(l.flags[SQUARE_LAST], false);
  k.borrow_in_next = b.one(l.flags[BORROW_IN], true);
  k.digit_word = b.one(l.digit_word, false);
  for (unsigned n = 0; n < 6; ++n) {
    k.numbers_cur[n] = b.range(l.numbers[n]);
    k.numbers_next[n] = b.range(l.numbers[n], true);
    k.limb_pair_chains[n] = b.range(l.limb_pair_chains[n]);
    k.limb_pair_bits[n] = b.range(l.limb_pairs_packed.bits(n));
  }
  for (unsigned i = 0; i < 4; ++i) {
    k.product_limb_chains[i] = b.range(l.product_limb_chains[i]);
    k.product_limb_bits[i] = b.range(l.product_limbs_packed.bits(i));
  }
  k.phase = b.range(l.phase);
  k.limb_pair_words = b.range(l.limb_pair_words);
  if (!b.ok) return std::nullopt;

  std::array<B128, 128> canonical;
  for (unsigned i = 0; i < 128; ++i) canonical[i] = to_canonical(chiplet.square_table[i]);
  k.exp_factors = to_internal_plus_one_x4(canonical);
  k.g_plus_one = B128x4::broadcast(to_internal(chiplet.generator + B128::one()));
  k.g2e32_plus_one = B128x4::broadcast(to_internal(canonical[32] + B128::one()));
  k.shift32 = B128x4::broadcast(to_internal(canonical_unit(32)));
  k.one = B128x4::broadcast(B128::one());
  k.zero = B128x4::broadcast(B128::zero());
  k.alphas.reserve(coefficients.size());
  for (const B128& a : coefficients) k.alphas.push_back(B128x4::broadcast(a));
  k.term_range = {term_offsets[0], term_offsets[MODEXP_CONSTRAINTS]};

  std::vector<uint64_t> all;
  for_each_id(k, [&](uint32_t& id) { all.push_back(id); });
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(all));
  if (!sorted) return std::nullopt;
  k.sources = std::move(*sorted);
  std::unordered_map<uint32_t, uint32_t> position;
  for (uint32_t p = 0; p < k.sources.size(); ++p) position[k.sources[p]] = p;
  for_each_id(k, [&](uint32_t& id) { id = position.at(id); });
  return k;
}

std::unique_ptr<ChipletKernel> modexp_kernel_builder(const SourceColumnMap& columns,
                                                     std::span<const B128> coefficients,
                                                     std::span<const uint64_t> term_offsets) {
  Result<ModexpChiplet> chiplet = build_modexp_chiplet();
  if (!chiplet.ok()) return nullptr;
  std::optional<ModexpKernel> k =
      bind_modexp_columns(chiplet.value(), columns, coefficients, term_offsets);
  if (!k) return nullptr;
  return std::make_unique<ModexpKernel>(std::move(*k));
}

std::unique_ptr<KernelRoundState> ModexpKernel::new_round_state() const {
  return std::make_unique<ModexpRoundState>(sources);
}

void ModexpKernel::evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                                  uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                                  KernelRoundState& state) const {
  ModexpRoundState& st = kernel_state_as<ModexpRoundState>(state, "kx01");
  const uint64_t end = std::min<uint64_t>(num_points, out.size());
  for (uint64_t w = skip; w < end; ++w) {
    if (w < 2) {
      for (size_t p = 0; p < sources.size(); ++p) {
        check(sources[p] < pairs.size(), "modexp kernel source outside the pairs");
        st.rows[p] = w == 0 ? pairs[sources[p]].lo : pairs[sources[p]].hi;
      }
    } else {
      fold_kernel_rows(st, sources, pairs, points, w);
    }
    out[w] += modexp_composite(*this, st.rows, st.digit_factors, st.pending);
  }
}

LaneRow modexp_composite(const ModexpKernel& k, std::span<const LaneRow> rows,
                         std::span<LaneRow> digit_factors, std::span<LaneRow> pending) {
  check(rows.size() == k.sources.size() && k.alphas.size() == MODEXP_CONSTRAINTS &&
            digit_factors.size() >= 32 && pending.size() >= MODEXP_PENDING_TERMS,
        "modexp composite: rows, coefficients or scratch do not fit the kernel");
  LaneRow acc{};
  uint64_t next = 0;     // coefficient of the first pending value
  uint64_t waiting = 0;  // pending values
  // The values wait in runs; a run's products with its coefficients are summed before one
  // reduction, which gives the same sum as a reduced product per constraint.
  const auto flush = [&] {
    check(next + waiting <= k.alphas.size(),
          "modexp composite: more constraints than coefficients");
    acc += dot4_n(k.alphas.data() + next, pending.data(), waiting);
    next += waiting;
    waiting = 0;
  };
  const auto add = [&](const LaneRow& c) {
    pending[waiting++] = c;
    if (waiting == MODEXP_PENDING_TERMS) flush();
  };
  const auto r = [&](uint32_t pos) -> const LaneRow& { return rows[pos]; };
  const LaneRow& one = k.one;
  const auto& F = k.exp_factors;
  // D[i] + D[i-1] (1 + B[2i] f(2i)) (1 + B[2i+1] f(2i+1)), D[-1] = 1, for i < steps.
  const auto chain = [&](const IdList& d, const IdList& bits, auto&& f, uint64_t steps) {
    LaneRow prev = one;
    for (uint64_t i = 0; i < steps; ++i) {
      const LaneRow lo = one + mul4(r(bits[2 * i]), f(2 * i));
      const LaneRow hi = one + mul4(r(bits[2 * i + 1]), f(2 * i + 1));
      add(r(d[i]) + mul4(mul4(prev, lo), hi));
      prev = r(d[i]);
    }
  };
  const auto power = [&](uint64_t t) -> const LaneRow& { return F[t]; };

  const LaneRow bl = r(k.block_last);
  const LaneRow in_block = one + bl;
  add(sq(r(k.borrow_in)) + r(k.borrow_in));
  add(sq(r(k.borrow_mid)) + r(k.borrow_mid));
  for (uint32_t id : k.carry_top_high_bits) add(r(id));

  const auto& cur = k.numbers_cur;
  const auto& nxt = k.numbers_next;
  const LaneRow chain_last = r(k.chain_last);
  const LaneRow first = r(k.first_row);
  const LaneRow square_last = r(k.square_last);
  for (uint64_t i = 0; i < 64; ++i) {
    const LaneRow& e = r(cur[BASE][i]);
    const LaneRow& res = r(cur[RESULT][i]);
    add(r(nxt[BASE][i]) + e);
    add(r(nxt[MODULUS][i]) + r(cur[MODULUS][i]));
    for (unsigned n : {MULTIPLICAND, MULTIPLIER, RESULT, SLACK}) {
      add(mul4(in_block, r(nxt[n][i]) + r(cur[n][i])));
    }
    add(mul4(chain_last, r(nxt[MULTIPLICAND][i]) + res));
    add(mul4(chain_last, r(nxt[MULTIPLIER][i]) + res + mul4(square_last, res + e)));
    add(mul4(first, r(cur[MULTIPLICAND][i]) + e));
    add(mul4(first, r(cur[MULTIPLIER][i]) + e));
  }
  {
    LaneRow sum{};
    for (uint64_t p = 0; p < 32; ++p) {
      sum += mul4(r(k.phase[p]),
                  r(cur[MULTIPLICAND][2 * p]) + mul4(k.shift32, r(cur[MULTIPLICAND][2 * p + 1])));
    }
    add(r(k.digit_word) + sum);
  }
  constexpr unsigned WORD_NUMBER[6] = {RESULT, RESULT, SLACK, SLACK, MODULUS, MODULUS};
  for (unsigned m = 0; m < 6; ++m) {
    LaneRow sum{};
    for (uint64_t p = 0; p < 32; ++p) {
      sum += mul4(r(k.phase[p]), r(cur[WORD_NUMBER[m]][2 * p + m % 2]));
    }
    add(r(k.limb_pair_words[m]) + sum);
  }

  for (const ModexpSide& s : k.sides) {
    chain(s.digit_chain, s.digit_bits, power, 32);
    add(r(s.digit_squares[0]) + sq(r(s.digit_chain[31])));
    for (uint64_t t = 1; t < 31; ++t) add(r(s.digit_squares[t]) + sq(r(s.digit_squares[t - 1])));
    digit_factors[0] = r(s.digit_chain[31]) + one;
    for (uint64_t t = 1; t < 32; ++t) digit_factors[t] = r(s.digit_squares[t - 1]) + one;
    const auto factor = [&](uint64_t t) -> const LaneRow& { return digit_factors[t]; };
    for (uint64_t c = 0; c < 64; ++c) {
      LaneRow prev = one;
      for (uint64_t i = 0; i < 16; ++i) {
        const LaneRow lo = one + mul4(r(s.operand_bits[32 * c + 2 * i]), factor(2 * i));
        const LaneRow hi = one + mul4(r(s.operand_bits[32 * c + 2 * i + 1]), factor(2 * i + 1));
        const LaneRow& d = r(s.partial_products[16 * c + i]);
        add(d + mul4(mul4(prev, lo), hi));
        prev = d;
      }
    }
    for (uint64_t j = 0; j < 64; ++j) {
      if (j < 62) {
        const LaneRow& low2 = r(s.low_windows_cur[j + 2]);
        add(r(s.low_windows_next[j]) +
            mul4(mul4(in_block, low2) + bl, r(s.partial_product_ends_next[j])));
        add(r(s.high_windows_next[j]) + mul4(in_block, r(s.high_windows_cur[j + 2])) +
            mul4(bl, low2));
      } else {
        add(r(s.low_windows_next[j]) + r(s.partial_product_ends_next[j]));
        add(r(s.high_windows_next[j]) + one);
      }
    }
    const auto& cc = s.carries_cur;
    const auto& cn = s.carries_next;
    add(mul4(in_block, r(cn[0]) + r(cc[3])));
    add(mul4(bl, r(cn[1]) + r(cc[3])));
    add(mul4(bl, r(cn[0]) + one));
    add(mul4(in_block, r(cn[1]) + r(cc[5])));
    add(mul4(bl, r(cc[5]) + one));
    const std::array<std::pair<uint64_t, uint32_t>, 4> words = {
        std::pair{s.carry_low_even_word, cc[2]}, std::pair{s.carry_low_odd_word, cc[3]},
        std::pair{s.carry_high_even_word, cc[4]}, std::pair{s.carry_high_odd_word, cc[5]}};
    for (const auto& [w, e] : words) {
      const IdList& bits = k.carry_bits[w];
      chain(k.carry_chains[w], bits, power, 34);
      add(r(e) + mul4(mul4(r(k.carry_chains[w][33]), one + mul4(r(bits[68]), F[68])),
                      one + mul4(r(bits[69]), F[69])));
      LaneRow prev = r(e);
      for (uint64_t t = 0; t < 16; ++t) {
        const LaneRow& y = r(k.carry_shifts[w][t]);
        add(y + sq(sq(prev)));
        prev = y;
      }
    }
    const LaneRow p0 = s.side == 0 ? one : r(k.limb_pair_chains[0][15]);
    const LaneRow p1 = s.side == 0 ? one : r(k.limb_pair_chains[1][15]);
    const auto shifted = [&](uint64_t w) -> const LaneRow& { return r(k.carry_shifts[w][15]); };
    add(mul4(mul4(r(s.low_windows_cur[0]), r(cc[0])), p0) +
        mul4(r(k.product_limb_chains[0][15]), shifted(s.carry_low_even_word)));
    add(mul4(mul4(r(s.low_windows_cur[1]), r(cc[2])), p1) +
        mul4(r(k.product_limb_chains[1][15]), shifted(s.carry_low_odd_word)));
    add(mul4(r(s.high_windows_cur[0]), r(cc[1])) +
        mul4(r(k.product_limb_chains[2][15]), shifted(s.carry_high_even_word)));
    add(mul4(r(s.high_windows_cur[1]), r(cc[4])) +
        mul4(r(k.product_limb_chains[3][15]), shifted(s.carry_high_odd_word)));
  }

  for (unsigned i = 0; i < 4; ++i)
    chain(k.product_limb_chains[i], k.product_limb_bits[i], power, 16);
  for (unsigned i = 0; i < 6; ++i) chain(k.limb_pair_chains[i], k.limb_pair_bits[i], power, 16);
  const auto L = [&](unsigned i) -> const LaneRow& { return r(k.limb_pair_chains[i][15]); };
  const LaneRow bin = r(k.borrow_in);
  const LaneRow bmid = r(k.borrow_mid);
  const LaneRow bin_next = r(k.borrow_in_next);
  add(mul4(mul4(L(0), L(2)), one + mul4(bin, k.g_plus_one)) +
      mul4(L(4), one + mul4(bmid, k.g2e32_plus_one)));
  add(mul4(mul4(L(1), L(3)), one + mul4(bmid, k.g_plus_one)) +
      mul4(L(5), one + mul4(mul4(in_block, bin_next), k.g2e32_plus_one)));
  add(mul4(bl, bin_next + one));
  flush();
  check(next == MODEXP_CONSTRAINTS, "modexp composite: constraint count");
  return acc;
}

}  // namespace zintra
