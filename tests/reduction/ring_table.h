// A small table for the evaluation reduction tests: trace columns of chosen types (whole, or
// packed into bit sources), whole blind columns, the ring blind column and h columns, with its
// plan, its slot layout in a pool of 2^b rows, and a naive view of every unit's column.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/mask_prg.h"
#include "field/basis.h"
#include "field/subfield.h"
#include "reduction/eval_input.h"
#include "reduction/unit_weights.h"
#include "statement/pool_plan.h"
#include "support/pooled_table_reference.h"
#include "support/random.h"

namespace zintra::test_support {

struct RingColumnSpec {
  ColumnType type;
  bool packed;  // B8 .. B64 only: claimed bit by bit
};

inline B128 lift_element(ColumnType t, const uint8_t* p) {
  uint64_t w[2] = {0, 0};
  std::memcpy(w, p, column_type_bytes(t));
  switch (t) {
    case ColumnType::B8:
      return lift_b8(static_cast<uint8_t>(w[0]));
    case ColumnType::B16:
      return lift_b16(static_cast<uint16_t>(w[0]));
    case ColumnType::B32:
      return lift_b32(static_cast<uint32_t>(w[0]));
    case ColumnType::B64:
      return lift_b64(w[0]);
    default:
      return B128(w[0], w[1]);
  }
}

// A plan over `specs`: one unit per column (packed of the type's width, or whole), then the
// tail units.
inline RingSwitchPlan ring_plan(const std::vector<RingColumnSpec>& specs, uint64_t blinds,
                                uint64_t h) {
  RingSwitchPlan plan;
  for (const RingColumnSpec& s : specs) {
    const bool packed = s.packed;
    plan.packed_units_by_column.emplace_back();
    plan.whole_units_by_column.emplace_back();
    (packed ? plan.packed_units_by_column : plan.whole_units_by_column)
        .back()
        .push_back(plan.units.size());
    plan.units.push_back(
        {packed ? UnitClass::Packed : UnitClass::Whole, packed ? column_type_bits(s.type) : 1});
    const bool narrow = static_cast<uint8_t>(s.type) < static_cast<uint8_t>(ColumnType::B32);
    plan.stored_types.push_back(narrow ? ColumnType::B32 : s.type);
  }
  plan.unit_count = plan.units.size();
  plan.push_tail_units(blinds, h);
  return plan;
}

struct RingTable {
  std::vector<RingColumnSpec> specs;
  SlotLayout layout;
  std::vector<std::vector<uint8_t>> columns;  // 2^t elements each
  std::vector<std::vector<B128>> h_values;    // 2^t each
  std::unique_ptr<MaskPrg> prg;
  std::unique_ptr<MaskPrg> h_prg;
  std::vector<PolyVariant> variants;
  std::vector<BlindStream> blinds;
  std::vector<PolyVariant> h_columns;
  std::vector<B128> point;
  std::vector<B128> claimed;  // true claimed values (internal)

  uint64_t rows() const { return uint64_t{1} << layout.table_num_vars; }
  uint64_t ring_blind_tweak() const { return layout.slot_count() + layout.plan.blind_columns - 1; }

  EvalTableInput input() const {
    EvalTableInput in;
    in.eval_point = point;
    in.claimed_values = claimed;
    in.column_variants = variants;
    in.blind_streams = blinds;
    in.h_columns = h_columns;
    in.table_prg = prg.get();
    if (layout.plan.has_ring_blind_unit()) {
      in.ring_blind_prg = prg.get();
      in.ring_blind_tweak = ring_blind_tweak();
    }
    if (!h_columns.empty()) in.h_prg = h_prg.get();
    return in;
  }

  // Unit u's column value at row x (lifted; for a packed unit the lift of the element).
  B128 unit_value(uint64_t u, uint64_t x) const {
    const RingSwitchPlan& p = layout.plan;
    const uint64_t data_units = specs.size();
    if (u < data_units)
      return lift_element(specs[u].type, columns[u].data() + x * column_type_bytes(specs[u].type));
    const uint64_t whole_blinds = p.blind_unit_count();
    if (u < data_units + whole_blinds) return prg->block(x, layout.slot_count() + (u - data_units));
    if (p.has_ring_blind_unit() && u == data_units + whole_blinds)
      return prg->block(x, ring_blind_tweak());
    const uint64_t first_h = p.unit_count - p.h_unit_count;
    return h_values[u - first_h][x];
  }
};

inline B128 eq_naive(uint64_t x, std::span<const B128> r) {
  B128 e = B128::one();
  for (size_t i = 0; i < r.size(); ++i) e *= ((x >> i) & 1) ? r[i] : r[i] + B128::one();
  return e;
}

// Canonical bit i of a lifted value.
inline bool canonical_bit_of(B128 lifted, uint64_t i) {
  const B128 c = to_canonical(lifted);
  return ((i < 64 ? c.lo >> i : c.hi >> (i - 64)) & 1) != 0;
}

// sum_x eq(x, r) f(x) and the same of the cyclic next row.
template <class F>
std::pair<B128, B128> mle_pair(uint64_t rows, std::span<const B128> r, F&& f) {
  B128 cur, next;
  for (uint64_t x = 0; x < rows; ++x) {
    const B128 e = eq_naive(x, r);
    cur += e * f(x);
    next += e * f((x + 1) % rows);
  }
  return {cur, next};
}

// The table on a given layout (one of a pool's, say): random columns, h columns and point,
// and the true claimed values.
inline RingTable make_ring_table_on(const std::vector<RingColumnSpec>& specs,
                                    const SlotLayout& layout, uint64_t seed) {
  Rng rng(seed);
  RingTable tab;
  tab.specs = specs;
  tab.layout = layout;
  const uint64_t t = layout.table_num_vars, h = layout.plan.h_unit_count;
  const uint64_t rows = uint64_t{1} << t;
  tab.prg = std::make_unique<MaskPrg>(seed_of(static_cast<uint8_t>(seed)));
  tab.h_prg = std::make_unique<MaskPrg>(seed_of(static_cast<uint8_t>(seed + 100)));
  for (const RingColumnSpec& s : specs) {
    std::vector<uint8_t> col(rows * column_type_bytes(s.type));
    for (auto& byte : col) byte = static_cast<uint8_t>(rng.next());
    tab.columns.push_back(std::move(col));
  }
  for (uint64_t i = 0; i < h; ++i) tab.h_values.push_back(rng.b128s(rows));
  for (size_t j = 0; j < specs.size(); ++j) {
    const ColumnType ty = specs[j].type;
    if (specs[j].packed) {
      for (uint64_t bit = 0; bit < column_type_bits(ty); ++bit)
        tab.variants.push_back(PolyVariant::ExpandBit(ty, bit, tab.columns[j].data(), rows));
    } else {
      tab.variants.push_back(PolyVariant::Column(ty, tab.columns[j].data(), rows));
    }
  }
  for (uint64_t i = 0; i < tab.layout.plan.blind_unit_count(); ++i)
    tab.blinds.push_back({tab.prg.get(), tab.layout.slot_count() + i});
  for (const auto& hv : tab.h_values) tab.h_columns.push_back(PolyVariant::Values(hv));
  tab.point = rng.b128s(t);

  // True claims: whole units one value, packed units one per canonical bit.
  const auto& units = tab.layout.plan.units;
  std::vector<B128> cur, next;
  for (uint64_t u = 0; u < units.size(); ++u) {
    if (units[u].unit_class == UnitClass::Whole) {
      auto [c, n] = mle_pair(rows, tab.point, [&](uint64_t x) { return tab.unit_value(u, x); });
      cur.push_back(c);
      next.push_back(n);
      continue;
    }
    for (uint64_t i = 0; i < units[u].width; ++i) {
      auto [c, n] = mle_pair(rows, tab.point, [&](uint64_t x) {
        return canonical_bit_of(tab.unit_value(u, x), i) ? B128::one() : B128::zero();
      });
      cur.push_back(c);
      next.push_back(n);
    }
  }
  tab.claimed = cur;
  tab.claimed.insert(tab.claimed.end(), next.begin(), next.end());
  return tab;
}

// The challenges a ring switch takes (internal).
struct Challenges {
  B128 eta;
  std::vector<B128> rho;
  std::vector<B128> rmix;
};

inline Challenges draw(Rng& rng, uint64_t gap) {
  return {rng.b128(), rng.b128s(gap), rng.b128s(7)};
}

// The four tables from their definitions.
struct Reference {
  std::vector<B128> r, p, e, t;
};

inline Reference reference(const RingTable& tab, const Challenges& ch) {
  const SlotLayout& l = tab.layout;
  const uint64_t t = l.table_num_vars, rows = tab.rows();
  const uint64_t height = uint64_t{1} << l.slot_num_vars();
  const UnitWeights w = ring_switch_block_table(l, ch.eta);
  Reference ref{std::vector<B128>(height), std::vector<B128>(height), std::vector<B128>(height),
                std::vector<B128>(height)};
  for (uint64_t u = 0; u < l.plan.unit_count; ++u) {
    auto& dst = l.plan.units[u].unit_class == UnitClass::Packed ? ref.p : ref.r;
    for (uint64_t x = 0; x < rows; ++x)
      dst[(l.unit_member[u] << t) + x] += w.weights[u] * tab.unit_value(u, x);
  }
  std::vector<B128> m(128);
  for (uint64_t k = 0; k < 128; ++k) m[k] = eq_naive(k, ch.rmix);
  auto t0 = [&](uint64_t x) {
    const B128 d = eq_naive(x, tab.point);
    B128 s;
    for (uint64_t k = 0; k < 128; ++k)
      if (canonical_bit_of(d, k)) s += m[k];
    return s;
  };
  for (uint64_t b = 0; b < (height >> t); ++b) {
    const B128 q = eq_naive(b, ch.rho);
    for (uint64_t x = 0; x < rows; ++x) {
      const uint64_t prev = (x + rows - 1) % rows;
      ref.e[(b << t) + x] = q * (eq_naive(x, tab.point) + w.tail_power * eq_naive(prev, tab.point));
      ref.t[(b << t) + x] = q * (t0(x) + w.tail_power * t0(prev));
    }
  }
  return ref;
}

// A table alone in a pool of 2^b rows.
inline RingTable make_ring_table(const std::vector<RingColumnSpec>& specs, uint64_t t, uint64_t b,
                                 uint64_t blinds, uint64_t h, uint64_t seed) {
  return make_ring_table_on(specs, SlotLayout::create(ring_plan(specs, blinds, h), t, b), seed);
}

}  // namespace zintra::test_support
