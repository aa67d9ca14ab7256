/*
 * Binding turns column numbers into table source ids, then into positions in one compact source
 * list, so that evaluation can index a row directly. The builder takes a process-wide chiplet,
 * binds it to the caller's columns and hands back a kernel, or null if either step fails. Round
 * evaluation and the composite then go through a dispatch table of function pointers that picks an
 * instruction-set path. The portable path defined here supplies the lane products and a buffered
 * dot product to the shared templates. Binding must finish before evaluation, because the
 * templates read ids as positions.
 */
#include "chiplets/modexp/modexp_kernel.h"

#include <atomic>
#include <memory>
#include <unordered_map>

#include "chiplets/modexp/modexp_rounds.h"
#include "chiplets/selection.h"
#include "core/abort.h"
#include "core/publish_once.h"
#include "field/basis.h"

namespace zintra {
namespace {

// Source ids of columns [first, first + count) at a row; none when one is missing or does
// not fit 32 bits.
struct Binder {
  const SourceColumnMap& map;
  // Sticky: once a lookup fails it stays false, so the binding can run to its end and test it
  // once.
  bool ok = true;

  // The 0 returned on failure is only a filler and could equal a real id, so results mean nothing
  // until ok has been checked.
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
  // Generic because the arrays of lists differ in length (4, 6 or 8).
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
  // Ids held outside a list need naming here too: a field left out would keep its source id after
  // binding and select the wrong row.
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

}  // namespace

std::optional<ModexpKernel> bind_modexp_columns(const ModexpChiplet& chiplet,
                                                const SourceColumnMap& columns,
                                                std::span<const B128> coefficients,
                                                std::span<const uint64_t> term_offsets) {
  // There must be at least one more offset than coefficients, since
  // term_offsets[MODEXP_CONSTRAINTS] is read below as the end of the term range.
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
    // Partial products form 64 chains of 16 steps. The entry kept is the last link of each, for
    // example column 47 for j = 2, and it is read at the next row because the window constraints
    // there take in the finished product.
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
    // Just the two incoming carries are needed at the next row; the composite ties them to
    // outgoing carries of the current row.
    side.carries_next[0] = b.one(l.carries[CARRY_IN_LOW][s], true);
    side.carries_next[1] = b.one(l.carries[CARRY_IN_HIGH][s], true);
    side.side = s;
    // Side 0 takes carry words 0, 1, 4 and 5, and side 1 takes 2, 3, 6 and 7, so each of the eight
    // words is used by exactly one side.
    side.carry_low_even_word = 2 * s;
    side.carry_low_odd_word = 2 * s + 1;
    side.carry_high_even_word = 2 * s + 4;
    side.carry_high_odd_word = 2 * s + 5;
  }
  for (uint64_t w = 0; w < 8; ++w) {
    // The top bits must follow the word bits. The composite chains bits 0 to 67 in 34 steps of two
    // and folds bits 68 and 69 into the carry itself, so the order sets which power each bit
    // selects.
    k.carry_bits[w] = b.range(l.carry_words_packed.bits(w));
    const IdList tops = b.range({l.carry_top_bits.at(6 * w), 6});
    k.carry_bits[w].insert(k.carry_bits[w].end(), tops.begin(), tops.end());
    k.carry_chains[w] = b.range(l.carry_chains[w]);
    k.carry_shifts[w] = b.range(l.carry_shifts[w]);
  }
  // The eight words used up top bits 0 to 47, six each. These remaining 16 enter the composite
  // unmultiplied, as constraints that they be zero.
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
  // Must come before the ids are collected, or filler zeros would be taken for sources.
  if (!b.ok) return std::nullopt;

  std::array<B128, 128> canonical;
  for (unsigned i = 0; i < 128; ++i) canonical[i] = to_canonical(chiplet.square_table[i]);
  // Storing the power plus one makes selection by a bit cheap: in characteristic 2, 1 + b(p + 1)
  // is 1 for b = 0 and p for b = 1.
  k.exp_factors = to_internal_plus_one_x4(canonical);
  k.g_plus_one = B128x4::broadcast(to_internal(chiplet.generator + B128::one()));
  k.g2e32_plus_one = B128x4::broadcast(to_internal(canonical[32] + B128::one()));
  // Used to join two neighbouring limbs into one digit word: the odd limb is multiplied by this
  // and added to the even one.
  k.shift32 = B128x4::broadcast(to_internal(canonical_unit(32)));
  k.one = B128x4::broadcast(B128::one());
  k.zero = B128x4::broadcast(B128::zero());
  k.alphas.assign(coefficients.begin(), coefficients.end());
  // Runs from the first constraint's offset to the offset just past the last one.
  k.term_range = {term_offsets[0], term_offsets[MODEXP_CONSTRAINTS]};

  // Columns shared by several families appear more than once here; merging them means a row holds
  // each source once.
  std::vector<uint64_t> all;
  for_each_id(k, [&](uint32_t& id) { all.push_back(id); });
  std::optional<std::vector<uint32_t>> sorted = sorted_unique_ids(std::move(all));
  if (!sorted) return std::nullopt;
  k.sources = std::move(*sorted);
  std::unordered_map<uint32_t, uint32_t> position;
  for (uint32_t p = 0; p < k.sources.size(); ++p) position[k.sources[p]] = p;
  // Same walk as the collection, so each id has a position. With sources {7, 40}, the ids 40, 7,
  // 40 become 1, 0, 1.
  for_each_id(k, [&](uint32_t& id) { id = position.at(id); });
  return k;
}

namespace {

// The binding chiplet, or none when the build failed. Built whole, the chiplet would also hold
// its definition with the constraint program; the binding reads only these parts.
struct BindingChiplet {
  std::optional<ModexpChiplet> chiplet;
};

// A failed build still returns an object, with an empty chiplet, so the failure can be published
// like a success and the pointer is not null.
std::unique_ptr<const BindingChiplet> build_binding_chiplet() {
  auto out = std::make_unique<BindingChiplet>();
  Result<ModexpChiplet> built = build_modexp_chiplet();
  if (built.ok()) {
    ModexpChiplet& c = out->chiplet.emplace();
    c.square_table = built.value().square_table;
    c.generator = built.value().generator;
    c.layout = built.value().layout;
  }
  return out;
}

// Published once by compare-and-swap (publish_once); kept until the process ends.
constinit std::atomic<const BindingChiplet*> g_binding_chiplet{nullptr};

}  // namespace

// The result points into the published object, so callers may keep it but do not own it.
const ModexpChiplet* modexp_binding_chiplet() {
  const BindingChiplet* b = publish_once(g_binding_chiplet, build_binding_chiplet);
  return b->chiplet ? &*b->chiplet : nullptr;
}

std::unique_ptr<ChipletKernel> modexp_kernel_builder(const SourceColumnMap& columns,
                                                     std::span<const B128> coefficients,
                                                     std::span<const uint64_t> term_offsets) {
  const ModexpChiplet* chiplet = modexp_binding_chiplet();
  if (chiplet == nullptr) return nullptr;
  std::optional<ModexpKernel> k =
      bind_modexp_columns(*chiplet, columns, coefficients, term_offsets);
  if (!k) return nullptr;
  return std::make_unique<ModexpKernel>(std::move(*k));
}

// The scratch is sized from the bound sources, which row building checks. Keeping it outside the
// kernel lets evaluation stay const.
std::unique_ptr<KernelRoundState> ModexpKernel::new_round_state() const {
  return std::make_unique<ModexpRoundState>(sources);
}

// The state must come from new_round_state, as it is used as a ModexpRoundState. Results are added
// to out from index skip on, so the caller sets the starting values.
void ModexpKernel::evaluate_round(std::span<const PairRow> pairs, std::span<const LaneRow> points,
                                  uint64_t num_points, std::span<LaneRow> out, uint64_t skip,
                                  KernelRoundState& state) const {
  ModexpRoundState& st = kernel_state_as<ModexpRoundState>(state, "kx01");
  modexp_dispatch.ops().evaluate(*this, pairs, points, num_points, out, skip, st);
}

LaneRow modexp_composite(const ModexpKernel& k, std::span<const LaneRow> rows,
                         std::span<LaneRow> digit_factors) {
  return modexp_dispatch.ops().composite(k, rows, digit_factors);
}

namespace modexp_detail {
namespace {

// Products through the clmul layer, on whichever of its paths is in use; constraint values
// wait in runs of 128 for one dot product with their coefficients.
struct DispatchedLanes {
  static LaneRow mul(const LaneRow& a, const LaneRow& b) { return mul4(a, b); }
  static void split(const B128* v, LaneRow& lo, LaneRow& hi) { split_pairs(v, lo, hi); }
  struct Dot {
    static constexpr size_t RUN = 128;
    std::array<LaneRow, RUN> a, b;
    size_t waiting = 0;
    LaneRow total{};
    // Flushing as soon as the buffer fills keeps waiting below RUN between calls, so the next
    // write stays in bounds.
    void add(const LaneRow& x, const LaneRow& y) {
      a[waiting] = x;
      b[waiting] = y;
      if (++waiting == RUN) flush();
    }
    void flush() {
      total += dot4_n(a.data(), b.data(), waiting);
      waiting = 0;
    }
    // The last run is usually partial: 3,684 constraints make 28 full runs and 100 left over,
    // which would be lost without this flush.
    LaneRow sum() {
      flush();
      return total;
    }
  };
};

}  // namespace

// Entries are positional and must follow the member order of ModexpOps.
constinit const ModexpOps PORTABLE_OPS = {evaluate<DispatchedLanes>, composite<DispatchedLanes>,
                                          direct_block<DispatchedLanes>};

namespace {

constexpr IsaTable<ModexpOps> TABLES[] = {
    {IsaPath::Portable, runs_anywhere, &PORTABLE_OPS},
#if defined(__x86_64__)
    {IsaPath::Avx2, [](const CpuFeatures& f) { return f.pclmul && f.vpclmul && f.avx2; },
     &AVX2_OPS},
#endif
#if defined(__aarch64__)
    {IsaPath::Neon, [](const CpuFeatures& f) { return f.neon && f.pmull; }, &NEON_OPS},
#endif
};

template <auto ENTRY>
constexpr auto boot = first_use<modexp_dispatch, ENTRY>;

constinit const ModexpOps BOOTSTRAP_OPS = {boot<&ModexpOps::evaluate>, boot<&ModexpOps::composite>,
                                           boot<&ModexpOps::direct_block>};

}  // namespace
}  // namespace modexp_detail

// Constant initialization puts this in place before any dynamic initializer runs, so early callers
// find a usable table.
constinit IsaDispatch<ModexpOps> modexp_dispatch{"modexp kernel", modexp_detail::TABLES,
                                                 &modexp_detail::BOOTSTRAP_OPS};

}  // namespace zintra
