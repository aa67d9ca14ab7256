/*
 * Chooses one height for the shared pool and lays out each table's columns in it. plan_pool first
 * has choose_pool_num_vars condense the tables into counts and price candidate heights from those
 * alone, then PoolPlan::build creates one SlotLayout per table at the winning height. A layout
 * groups columns into slots, gives units provisional numbers and turns those into dense positions;
 * build adds running offsets so that the tables' positions follow one another. Tables shorter than
 * the pool are stacked, while the others keep one column per slot.
 */
#include "statement/pool_plan.h"

#include <algorithm>
#include <limits>

#include "core/abort.h"

namespace zintra {
namespace {

using u128 = unsigned __int128;

constexpr u128 U128_MAX = ~u128{0};

// A pool height is accepted when its code reaches this many bits.
constexpr uint64_t POOL_SECURITY_BITS = 100;
// ldt_security_bits needs 4 * 2^l to fit 64 bits.
constexpr uint64_t MAX_CANDIDATE_NUM_VARS = 61;

// Aborts instead of shifting by 64 or more, which C++ leaves undefined. This also limits how much
// shorter than the pool a table may be in SlotLayout::create.
uint64_t pow2(uint64_t s) {
  check(s < 64, "pool height gap exceeds 63");
  return uint64_t{1} << s;
}

// ceil(x / 2^s) for any s.
uint64_t ceil_shift(uint64_t x, uint64_t s) {
  // Such a shift is undefined, so the answer is given directly: anything nonzero rounds up to 1.
  // Below 64 the dropped bits decide the rounding, so x = 10 with s = 2 gives 2 + 1 = 3.
  if (s >= 64) return x != 0;
  return (x >> s) + ((x & ((uint64_t{1} << s) - 1)) != 0);
}

// Clamps at 0 instead of wrapping, so the same helper gives the stacking shift of a short table
// and the excess height of a tall one.
uint64_t gap(uint64_t n, uint64_t e) { return n >= e ? n - e : 0; }

// The headroom is compared before the operation, so nothing wraps and a huge height prices as
// expensive, not cheap.
u128 sat_add(u128 a, u128 b) { return a > U128_MAX - b ? U128_MAX : a + b; }
u128 sat_mul(u128 a, u128 b) { return (a != 0 && b > U128_MAX / a) ? U128_MAX : a * b; }
u128 sat_pow2(uint64_t s) { return s >= 128 ? U128_MAX : u128{1} << s; }
uint64_t sat_add64(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A stored column's slot signature.
struct Signature {
  ColumnType type;
  uint64_t packed;
  uint64_t whole;
  // Set for blind columns, so that they never share a slot with ordinary columns of equal type and
  // unit counts.
  bool tail;
  bool operator==(const Signature&) const = default;
};

struct Slot {
  ColumnType type;
  uint64_t packed;
  uint64_t whole;
  uint64_t members = 0;
};

// The plan with its base units and non-blind columns kept and blind units multiplied by
// `factor`.
RingSwitchPlan stacked_plan(const RingSwitchPlan& plan, uint64_t factor) {
  // Base units and columns must sit at the front of the plan's lists: the blind and h tail is cut
  // off by count and rebuilt through push_tail_units.
  const uint64_t base_units = plan.unit_count - plan.blind_columns - plan.h_unit_count;
  const uint64_t base_columns = plan.stored_types.size() - plan.blind_columns;
  RingSwitchPlan out;
  out.units.assign(plan.units.begin(), plan.units.begin() + base_units);
  out.stored_types.assign(plan.stored_types.begin(), plan.stored_types.begin() + base_columns);
  out.packed_units_by_column.assign(plan.packed_units_by_column.begin(),
                                    plan.packed_units_by_column.begin() + base_columns);
  out.whole_units_by_column.assign(plan.whole_units_by_column.begin(),
                                   plan.whole_units_by_column.begin() + base_columns);
  out.unit_count = base_units;
  const uint64_t blinds = plan.blind_unit_count();
  check(blinds == 0 || factor <= UINT64_MAX / blinds, "stacked blind count overflows");
  out.push_tail_units(blinds * factor, plan.h_unit_count);
  return out;
}

}  // namespace

uint64_t ceil_log2(uint64_t x) {
  if (x < 2) return 1;
  // x - 1 is at least 1 here, as the builtin is undefined for 0. For x = 5 it counts 61 leading
  // zeros of 4 and gives 3; x = 8 gives 3 too.
  return 64 - static_cast<uint64_t>(__builtin_clzll(x - 1));
}

uint64_t SlotLayout::stacking_shift() const { return gap(pool_num_vars, table_num_vars); }

SlotLayout SlotLayout::create(const RingSwitchPlan& plan, uint64_t e, uint64_t n) {
  SlotLayout out;
  out.table_num_vars = e;
  out.pool_num_vars = n;
  const uint64_t s = out.stacking_shift();
  // With s = 0 the capacity is 1 and each column gets its own slot. Stacking must precede the
  // counts below, which describe the enlarged plan.
  const uint64_t cap = pow2(s);
  out.plan = s > 0 ? stacked_plan(plan, cap) : plan;
  const RingSwitchPlan& p = out.plan;
  const uint64_t columns = p.stored_types.size();

  // Slots: a column joins the current slot of its signature while it has room.
  std::vector<std::pair<Signature, uint64_t>> groups;  // signature, current slot
  std::vector<Slot> slots;
  std::vector<uint64_t> column_slot(columns), column_member(columns);
  for (uint64_t j = 0; j < columns; ++j) {
    const Signature sig{p.stored_types[j], p.packed_units_by_column[j].size(),
                        p.whole_units_by_column[j].size(), j >= columns - p.blind_columns};
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& entry) { return entry.first == sig; });
    // Only the newest slot of a signature can have room, so checking that one is enough. With a
    // capacity of 4, ten alike columns open slots of 4, 4 and 2 members.
    if (g == groups.end() || slots[g->second].members >= cap) {
      slots.push_back({sig.type, sig.packed, sig.whole});
      if (g == groups.end()) {
        g = groups.insert(groups.end(), {sig, 0});
      }
      g->second = slots.size() - 1;
    }
    column_slot[j] = g->second;
    column_member[j] = slots[g->second].members++;
  }

  out.slot_types.reserve(slots.size());
  out.slot_starts.assign(1, 0);
  for (const Slot& slot : slots) {
    out.slot_types.push_back(slot.type);
    out.slot_starts.push_back(out.slot_starts.back() + slot.members);
  }
  // A column's place is its slot's start plus its member index. No two columns share that sum, so
  // this is a permutation.
  out.column_order.resize(columns);
  for (uint64_t j = 0; j < columns; ++j)
    out.column_order[out.slot_starts[column_slot[j]] + column_member[j]] = j;
  out.h_slot_count = ceil_shift(p.h_unit_count, s);

  // Position numbers: a block of (packed + whole) per stored slot, then one per h slot.
  std::vector<uint64_t> offset(slots.size() + out.h_slot_count);
  // Matching units of a slot's members share a number, and unit_member tells them apart. A slot
  // with 1 packed and 2 whole units takes 0 to 2, and the next begins at 3.
  uint64_t next = 0;
  for (size_t k = 0; k < slots.size(); ++k) {
    offset[k] = next;
    next += slots[k].packed + slots[k].whole;
  }
  for (uint64_t a = 0; a < out.h_slot_count; ++a) offset[slots.size() + a] = next++;

  constexpr uint64_t UNPLACED = std::numeric_limits<uint64_t>::max();
  // A unit that no column or h list names keeps UNPLACED and aborts in the last loop.
  std::vector<uint64_t> number(p.unit_count, UNPLACED), slot_of(p.unit_count);
  out.unit_member.assign(p.unit_count, 0);
  auto place = [&](uint64_t u, uint64_t slot, uint64_t pos, uint64_t member) {
    check(u < p.unit_count, "plan unit index out of range");
    number[u] = pos;
    slot_of[u] = slot;
    out.unit_member[u] = member;
  };
  for (uint64_t j = 0; j < columns; ++j) {
    const uint64_t k = column_slot[j];
    const auto& packed = p.packed_units_by_column[j];
    const auto& whole = p.whole_units_by_column[j];
    for (size_t i = 0; i < packed.size(); ++i) place(packed[i], k, offset[k] + i, column_member[j]);
    for (size_t i = 0; i < whole.size(); ++i)
      place(whole[i], k, offset[k] + packed.size() + i, column_member[j]);
  }
  for (uint64_t i = 0; i < p.h_units.size(); ++i) {
    // The high bits of the index pick the h slot and the low s bits the member: with s = 2, unit 6
    // is member 2 of h slot 1.
    const uint64_t k = slots.size() + (s >= 64 ? 0 : i >> s);
    place(p.h_units[i], k, offset[k], i & (cap - 1));
  }

  // Positions in the order units first reach them.
  std::vector<uint64_t> index_of(next, UNPLACED);
  out.unit_position.resize(p.unit_count);
  for (uint64_t u = 0; u < p.unit_count; ++u) {
    check(number[u] != UNPLACED, "plan unit without a column");
    // Taken by reference, so the index stored for the first unit is reused by later units with the
    // same number.
    uint64_t& idx = index_of[number[u]];
    if (idx == UNPLACED) {
      idx = out.positions.size();
      out.positions.push_back({slot_of[u], p.units[u].unit_class == UnitClass::Packed});
    }
    out.unit_position[u] = idx;
  }
  out.position_count = out.positions.size();
  return out;
}

std::span<const uint64_t> SlotLayout::column_bytes(uint64_t k) const {
  check(k < slot_count(), "SlotLayout::column_bytes slot out of range");
  return std::span<const uint64_t>(column_order)
      .subspan(slot_starts[k], slot_starts[k + 1] - slot_starts[k]);
}

std::pair<uint64_t, uint64_t> SlotLayout::row_chunk(uint64_t a) const {
  const u128 cap = pow2(stacking_shift());
  const u128 h = plan.h_unit_count;
  // 128-bit products keep a large a from wrapping, and both ends are clipped to h. With 7 units
  // and s = 2, chunk 1 is [4, 7) and chunk 2 is empty.
  return {static_cast<uint64_t>(std::min(h, a * cap)),
          static_cast<uint64_t>(std::min(h, (u128{a} + 1) * cap))};
}

PoolPlan PoolPlan::build(std::span<const PoolTable> tables, uint64_t n) {
  PoolPlan out;
  out.num_vars = n;
  out.layouts.reserve(tables.size());
  uint64_t first = 0;
  for (const PoolTable& t : tables) {
    out.layouts.push_back(SlotLayout::create(*t.plan, t.num_vars, n));
    out.layouts.back().first_position = first;
    first += out.layouts.back().position_count;
  }
  // The total is known only after the last layout, hence the second pass.
  for (SlotLayout& l : out.layouts) l.pool_positions = first;
  return out;
}

uint64_t PoolPlan::ring_column_count() const {
  uint64_t c = 0;
  for (const SlotLayout& l : layouts) c += l.plan.has_packed_units() ? 2 : 1;
  return c;
}

uint64_t PoolPlan::max_num_vars() const {
  uint64_t m = num_vars;
  for (const SlotLayout& l : layouts) m = std::max(m, l.table_num_vars);
  return m;
}

uint64_t PoolPlan::max_height_gap() const {
  uint64_t g = 0;
  for (const SlotLayout& l : layouts) g = std::max(g, l.stacking_shift());
  return g;
}

PoolGridShape PoolPlan::grid_shape() const {
  uint64_t columns = 0;
  for (const SlotLayout& l : layouts) columns += l.position_count;
  const uint64_t ring = ring_column_count();
  // choose_pool_num_vars takes off the same 1 when it counts columns, so keep the two in step.
  // Zero is handled apart to avoid wrapping.
  columns += ring == 0 ? 0 : ring - 1;
  return {pow2(num_vars), pow2(max_num_vars() - num_vars), columns};
}

PoolTableStats PoolTableStats::of(const PoolTable& table) {
  const RingSwitchPlan& p = *table.plan;
  PoolTableStats st;
  // Blind columns stay out of the groups because stacking multiplies them; they are counted
  // separately below.
  const uint64_t base_columns = p.stored_types.size() - p.blind_columns;
  for (uint64_t j = 0; j < base_columns; ++j) {
    const uint64_t packed = p.packed_units_by_column[j].size();
    const uint64_t whole = p.whole_units_by_column[j].size();
    auto g = std::find_if(st.groups.begin(), st.groups.end(), [&](const Group& x) {
      return x.type == p.stored_types[j] && x.packed == packed && x.whole == whole;
    });
    if (g == st.groups.end()) {
      st.groups.push_back({p.stored_types[j], packed, whole, 1});
    } else {
      ++g->count;
    }
  }
  st.whole_blinds = p.blind_unit_count();
  st.ring = p.has_ring_blind_unit() ? 1 : 0;
  st.h = p.h_unit_count;
  st.e = table.num_vars;
  return st;
}

// Adds three parts: 17 for each of the 2^l rows, num_queries times the opened row width, and 32
// for each blind copy that stacking adds.
u128 estimate_pool_cost(std::span<const PoolTableStats> stats, uint64_t l, uint64_t num_queries) {
  u128 opened = 0, extra = 0;
  for (const PoolTableStats& t : stats) {
    const uint64_t s = gap(l, t.e);
    const uint64_t g = gap(t.e, l);
    u128 row = 0;
    for (const auto& grp : t.groups)
      row = sat_add(row, sat_mul(column_type_bytes(grp.type), ceil_shift(grp.count, s)));
    // Blinds are not divided by 2^s, since stacking multiplies them by that same factor.
    row = sat_add(row, sat_mul(16, u128{t.whole_blinds} + t.ring + ceil_shift(t.h, s)));
    // A taller table spans 2^g blocks: with e = 12 and l = 10 its row width counts 4 times.
    opened = sat_add(opened, sat_mul(row, sat_pow2(g)));
    extra = sat_add(extra, sat_mul(sat_mul(32, t.whole_blinds), sat_pow2(s) - 1));
  }
  opened = std::max<u128>(sat_mul(num_queries, opened), 1);
  return sat_add(sat_add(sat_mul(17, sat_pow2(l)), opened), extra);
}

uint64_t choose_pool_num_vars(std::span<const PoolTable> tables, uint64_t field_bits,
                              const Config& config) {
  std::vector<PoolTableStats> stats;
  stats.reserve(tables.size());
  uint64_t w = 0, big_e = 0, h = 0;
  for (const PoolTable& t : tables) {
    stats.push_back(PoolTableStats::of(t));
    const PoolTableStats& st = stats.back();
    w += t.plan->has_packed_units() ? 2 : 1;
    big_e = std::max(big_e, st.e);
    uint64_t m = st.h;
    for (const auto& g : st.groups) m = std::max(m, g.count);
    // At this height the table's largest group fits one slot: e = 10 with 5 columns gives 13. A
    // single column needs no extra height, but ceil_log2(1) is 1, hence the separate case.
    h = std::max(h, sat_add64(st.e, m <= 1 ? 0 : ceil_log2(m)));
  }
  if (w != 0) --w;
  h = std::max(h, big_e);
  const uint64_t l0 = ceil_log2(config.ldt_support_size);

  auto feasible = [&](uint64_t l) {
    // These bounds come first because they keep both shifts in the grid below 64.
    if (l < l0 || l > MAX_CANDIDATE_NUM_VARS || big_e - std::min(big_e, l) >= 64) return false;
    uint64_t columns = w;
    for (const PoolTableStats& t : stats) {
      const uint64_t s = gap(l, t.e);
      for (const auto& g : t.groups)
        columns = sat_add64(columns, (g.packed + g.whole) * ceil_shift(g.count, s));
      columns = sat_add64(columns, t.whole_blinds + t.ring + ceil_shift(t.h, s));
    }
    const PoolGridShape grid{uint64_t{1} << l, uint64_t{1} << gap(big_e, l), columns};
    return ldt_security_bits(config.code_params(), field_bits, grid) >= POOL_SECURITY_BITS;
  };

  uint64_t best = 0, best_any = 0;
  u128 best_cost = U128_MAX, best_any_cost = U128_MAX;
  bool found = false;
  for (uint64_t l = 1; l <= h; ++l) {
    const u128 cost = estimate_pool_cost(stats, l, config.num_queries);
    // The test for 0 accepts the first height even when its cost has saturated and so is not below
    // the initial maximum.
    if (best_any == 0 || cost < best_any_cost) {
      best_any = l;
      best_any_cost = cost;
    }
    // Cost is compared first, so the security estimate runs only for a height that would win. The
    // strict comparison keeps the smaller height on a tie.
    if ((!found || cost < best_cost) && feasible(l)) {
      found = true;
      best = l;
      best_cost = cost;
    }
  }
  return found ? best : best_any;
}

PoolPlan plan_pool(std::span<const PoolTable> tables, uint64_t field_bits, const Config& config) {
  return PoolPlan::build(tables, choose_pool_num_vars(tables, field_bits, config));
}

}  // namespace zintra
