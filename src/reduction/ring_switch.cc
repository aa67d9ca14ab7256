#include "reduction/ring_switch.h"

#include <algorithm>
#include <mutex>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "field/felt16.h"
#include "field/weighted_lift.h"
#include "multilinear/eq_table.h"
#include "multilinear/row_transforms.h"
#include "reduction/unit_weights.h"

namespace zintra {
namespace {

constexpr uint64_t MAX_CHUNK_ROWS = 4096;
// Rows of the transparent table per work item: sixteen lookups each, indexed by the bytes of
// eq values of the public evaluation point.
constexpr uint64_t TRANSPARENT_CHUNK_ROWS = 1024;
// Rows of the shifted eq tables per work item.
constexpr uint64_t SHIFT_CHUNK_ROWS = 1024;
// Column variants whose lifts one work item builds (a packed B32 column is 32 variants and one
// lift of about a microsecond).
constexpr size_t LIFT_TABLE_GRAIN = 256;
// Blind blocks are generated this many at a time and never stored beyond them.
constexpr size_t BLIND_BATCH = 8;

ProverError unit_class_error() {
  return ProverError::invariant_violation(
      "ring-switch unit class: variant walk disagrees with the plan");
}

// acc[j] += weight * prg.block(first + j, tweak), eight blocks at a time.
void add_blind_range(const RingBlindEntry& blind, uint64_t first, std::span<B128> acc) {
  Wiped<std::array<B128, BLIND_BATCH>> blocks;
  for (size_t j = 0; j < acc.size(); j += BLIND_BATCH) {
    const size_t n = std::min(BLIND_BATCH, acc.size() - j);
    blind.prg->fill(blind.tweak, first + j, std::span<B128>(blocks->data(), n));
    for (size_t i = 0; i < n; ++i) acc[j + i] += blind.weight * (*blocks)[i];
  }
}

// The tensor of q (the block eq table, outer) with the cyclic shift-accumulation of v:
// entry b 2^t + x is q[b] (v[x] + m v[x - 1]), x - 1 taken cyclically. The shift is made in
// place, chunk by chunk on the pool (each chunk's predecessor entry read before any changes);
// every chunk of the shift and of the tensor is a part of `points`, and once one is skipped the
// table is incomplete (the caller returns points.status()).
std::vector<B128> shifted_tensor(std::vector<B128> v, B128 m, std::span<const B128> q,
                                 CancelPoints& points) {
  const uint64_t len = v.size();
  check(len > 0 && q.size() <= UINT64_MAX / len, "shifted tensor of an empty table");
  const uint64_t chunks = (len + SHIFT_CHUNK_ROWS - 1) / SHIFT_CHUNK_ROWS;
  std::vector<B128> carries(chunks);
  for (uint64_t i = 0; i < chunks; ++i) carries[i] = v[(i * SHIFT_CHUNK_ROWS + len - 1) % len];
  rotate_accumulate(chunks, v, SHIFT_CHUNK_ROWS, carries, m, &points);
  if (q.size() == 1 || points.stopped()) return v;
  std::vector<B128> out;
  resize_polled(out, q.size() * len, points);
  if (points.stopped()) return out;
  // Runs of output entries, each inside one block or across a few short ones.
  parallel_for(0, out.size(), SHIFT_CHUNK_ROWS, [&](size_t lo, size_t hi) {
    if (points.stop(hi - lo)) return;
    for (size_t i = lo; i < hi;) {
      const size_t b = i / len, x = i % len;
      const size_t run = std::min<size_t>(hi - i, len - x);
      for (size_t k = 0; k < run; ++k) out[i + k] = q[b] * v[x + k];
      i += run;
    }
  });
  return out;
}

bool subfield_type(ColumnType t) {
  return t == ColumnType::B8 || t == ColumnType::B16 || t == ColumnType::B32 ||
         t == ColumnType::B64;
}

struct Walk {
  std::vector<RingUnitEntry> entries;
  std::vector<std::optional<WeightedLift>> lifts;  // per entry; empty where not used
  std::vector<RingBlindEntry> blinds;
  std::optional<RingBlindEntry> ring_blind;
  std::vector<RingHEntry> h_entries;
};

Result<Walk> walk_units(const EvalTableInput& input, const SlotLayout& layout,
                        std::span<const B128> weights) {
  const auto& units = layout.plan.units;
  uint64_t cursor = 0;
  // The next unit, which must exist and be of `packed` kind.
  auto take = [&](bool packed) -> std::optional<uint64_t> {
    if (cursor >= units.size() || cursor >= layout.plan.unit_count) return std::nullopt;
    if ((units[cursor].unit_class == UnitClass::Packed) != packed) return std::nullopt;
    check(cursor < weights.size() && cursor < layout.unit_member.size(),
          "plan unit past the layout's weights");
    check(layout.unit_member[cursor] >> (layout.slot_num_vars() - layout.table_num_vars) == 0,
          "plan unit block past the table's slot");
    return cursor++;
  };
  Walk walk;
  walk.entries.reserve(input.column_variants.size());
  for (const PolyVariant& v : input.column_variants) {
    if (v.kind() == PolyKind::ExpandBit && v.bit != 0) {
      walk.entries.push_back({B128::zero(), RingEntryClass::PackedRest, 0});
      continue;
    }
    const bool packed = v.kind() == PolyKind::ExpandBit;
    const auto u = take(packed);
    if (!u) return unit_class_error();
    walk.entries.push_back({weights[*u],
                            packed ? RingEntryClass::PackedFirst : RingEntryClass::Whole,
                            layout.unit_member[*u]});
  }
  for (const BlindStream& s : input.blind_streams) {
    const auto u = take(false);
    if (!u) return unit_class_error();
    walk.blinds.push_back({s.prg, s.tweak, weights[*u], layout.unit_member[*u]});
  }
  if (input.ring_blind_prg != nullptr) {
    const auto u = take(true);
    if (!u) return unit_class_error();
    walk.ring_blind = RingBlindEntry{input.ring_blind_prg, input.ring_blind_tweak, weights[*u],
                                     layout.unit_member[*u]};
  }
  for (const PolyVariant& h : input.h_columns) {
    const auto u = take(false);
    if (!u) return unit_class_error();
    walk.h_entries.push_back({weights[*u], &h, layout.unit_member[*u]});
  }
  if (cursor != layout.plan.unit_count)
    return ProverError::invariant_violation(
        "ring-switch unit count: variant walk disagrees with the plan");
  walk.lifts.resize(walk.entries.size());
  // A wide table's lifts are built on the pool.
  parallel_for(0, walk.entries.size(), LIFT_TABLE_GRAIN, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const RingUnitEntry& e = walk.entries[i];
      const PolyVariant& v = input.column_variants[i];
      const bool column = v.kind() == PolyKind::Column && subfield_type(v.element_type());
      if (e.entry_class == RingEntryClass::PackedFirst ||
          (e.entry_class == RingEntryClass::Whole && column))
        walk.lifts[i].emplace(v.element_type(), e.weight);
    }
  });
  return walk;
}

// The lifted units `units` (all of BYTES-byte elements) over rows first .. first + acc.size()
// of their columns, in batches the lift kernel takes at once.
template <size_t BYTES>
void add_lifted_units(const RingChunkContext& c, std::span<const uint32_t> units, uint64_t first,
                      std::span<B128> acc) {
  constexpr size_t BATCH = weighted_lift_group(BYTES);
  for (size_t u = 0; u < units.size(); u += BATCH) {
    const size_t g = std::min(BATCH, units.size() - u);
    const void* data[BATCH];
    const WeightedLift* lifts[BATCH];
    for (size_t k = 0; k < g; ++k) {
      const PolyVariant& v = c.variants[units[u + k]];
      check(column_type_bytes(v.element_type()) == BYTES, "lifted unit of another width");
      check(first <= v.count && acc.size() <= v.count - first, "column read past its rows");
      data[k] = static_cast<const uint8_t*>(v.data) + first * BYTES;
      lifts[k] = &*c.lifts[units[u + k]];
    }
    add_weighted_lifts(BYTES, std::span(data, g), std::span(lifts, g), acc.size(), acc.data());
  }
}

// Index of the byte width of a sub-field element in RingBlockUnits::lifted (1, 2, 4, 8 bytes).
size_t width_index(uint64_t bytes) {
  switch (bytes) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      unreachable("width_index: not a sub-field width");
  }
}

void add_lifted(const RingChunkContext& c, size_t width, std::span<const uint32_t> units,
                uint64_t first, std::span<B128> acc) {
  if (units.empty()) return;
  switch (width) {
    case 0:
      return add_lifted_units<1>(c, units, first, acc);
    case 1:
      return add_lifted_units<2>(c, units, first, acc);
    case 2:
      return add_lifted_units<4>(c, units, first, acc);
    default:
      return add_lifted_units<8>(c, units, first, acc);
  }
}

// Each block's units, sorted by what reads them: the lifted ones by target column and width,
// the rest (read through add_scaled_range) in walk order.
std::vector<RingBlockUnits> units_by_block(const Walk& walk, std::span<const PolyVariant> variants,
                                           uint64_t blocks) {
  std::vector<RingBlockUnits> out(blocks);
  for (size_t i = 0; i < walk.entries.size(); ++i) {
    const RingUnitEntry& e = walk.entries[i];
    if (e.entry_class == RingEntryClass::PackedRest) continue;
    check(e.block < blocks, "plan unit block past the table's slot");
    RingBlockUnits& b = out[e.block];
    const auto index = static_cast<uint32_t>(i);
    if (!walk.lifts[i]) {
      check(e.entry_class == RingEntryClass::Whole, "packed unit without its lift");
      b.scaled.push_back(index);
      continue;
    }
    const size_t width = width_index(column_type_bytes(variants[i].element_type()));
    const bool packed = e.entry_class == RingEntryClass::PackedFirst;
    b.lifted[(packed ? 4 : 0) + width].push_back(index);
  }
  return out;
}

// The work items of the products: chunks of up to 4096 rows of a block keep the lifts' tables
// hot; on a pool they are halved, down to 1024, and then each chunk's units are split into up to
// four groups, until every worker has a few items.
struct ProductSplit {
  uint64_t chunk_rows;
  size_t groups;
};

ProductSplit product_split(uint64_t t, uint64_t v) {
  constexpr uint64_t MIN_POOL_CHUNK_ROWS = 1024;
  constexpr uint64_t MAX_GROUPS = 4;
  uint64_t rows = std::min<uint64_t>(uint64_t{1} << t, MAX_CHUNK_ROWS);
  const uint64_t wanted = 4 * static_cast<uint64_t>(pool_threads());
  while (rows > MIN_POOL_CHUNK_ROWS && ((uint64_t{1} << v) / rows) < wanted) rows /= 2;
  const uint64_t chunks = (uint64_t{1} << v) / rows;
  const uint64_t groups = std::clamp<uint64_t>(wanted / chunks, 1, MAX_GROUPS);
  return {rows, static_cast<size_t>(groups)};
}

// Group g's share of a list split into `groups` consecutive parts.
template <class T>
std::span<const T> group_part(const std::vector<T>& list, size_t g, size_t groups) {
  return std::span<const T>(list).subspan(
      list.size() * g / groups, list.size() * (g + 1) / groups - list.size() * g / groups);
}

}  // namespace

void ring_switch_subfield_products(size_t lo, size_t hi, const RingChunkContext& c) {
  const uint64_t block_rows = uint64_t{1} << c.table_num_vars;
  const size_t groups = c.groups;
  check(groups >= 1, "ring-switch products without unit groups");
  for (size_t item = lo; item < hi; ++item) {
    const uint64_t h = item / groups;
    const size_t g = item % groups;
    const uint64_t first = h * c.chunk_rows;
    check(first < c.whole.size(), "ring-switch chunk past the slot rows");
    const uint64_t len = std::min<uint64_t>(c.chunk_rows, c.whole.size() - first);
    const uint64_t block = first >> c.table_num_vars;
    const uint64_t w = first & (block_rows - 1);
    check(block < c.by_block.size(), "ring-switch chunk past the table's blocks");
    const RingBlockUnits& units = c.by_block[block];
    // Group 0 writes R and P, group g > 0 its own copy of them.
    const uint64_t at = (g == 0 ? 0 : (g - 1) * c.whole.size()) + first;
    const std::span<B128> whole = g == 0 ? c.whole : c.partial_whole;
    const std::span<B128> packed = g == 0 ? c.packed : c.partial_packed;
    check(at + len <= whole.size(), "ring-switch group past its columns");
    const std::span<B128> r = whole.subspan(at, len);
    std::span<B128> p;
    if (!packed.empty()) p = packed.subspan(at, len);
    for (size_t k = 0; k < 4; ++k) add_lifted(c, k, group_part(units.lifted[k], g, groups), w, r);
    for (size_t k = 0; k < 4; ++k) {
      const auto part = group_part(units.lifted[4 + k], g, groups);
      check(part.empty() || p.size() == len, "packed unit without a packed column");
      add_lifted(c, k, part, w, p);
    }
    for (uint32_t i : group_part(units.scaled, g, groups))
      c.variants[i].add_scaled_range(c.entries[i].weight, w, r);
    if (g != 0) continue;
    for (const RingBlindEntry& b : c.blinds)
      if (b.block == block) add_blind_range(b, w, r);
    if (c.ring_blind && c.ring_blind->block == block) {
      check(p.size() == len, "ring blind without a packed column");
      add_blind_range(*c.ring_blind, w, p);
    }
    for (const RingHEntry& e : c.h_entries)
      if (e.block == block) e.column->add_scaled_range(e.weight, w, r);
  }
}

RingSubsetTables ring_subset_tables(std::span<const B128> m) {
  check(m.size() >= 128, "row-mix table shorter than 128 entries");
  RingSubsetTables t;
  for (size_t k = 0; k < 16; ++k) {
    t[k][0] = B128::zero();
    for (size_t l = 1; l < 256; ++l) {
      const size_t low = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(l)));
      t[k][l] = t[k][l & (l - 1)] + m[8 * k + low];
    }
  }
  return t;
}

RingSubsetTables ring_internal_subset_tables(std::span<const B128> m) {
  const RingSubsetTables canonical = ring_subset_tables(m);
  // T0 of internal basis element j: the canonical tables at the bytes of its canonical image.
  std::array<B128, 128> basis_rows;
  for (size_t j = 0; j < 128; ++j) {
    const Felt16 f = to_felt16(INTERNAL_TO_CANONICAL[j]);
    B128 acc;
    for (size_t k = 0; k < 16; ++k) acc += canonical[k][f.bytes[k]];
    basis_rows[j] = acc;
  }
  return ring_subset_tables(basis_rows);
}

Result<B128> serialize_ring_transparent_row(B128 eq_value, std::span<uint8_t> row_buffer,
                                            const RingSubsetTables& tables) {
  if (row_buffer.size() < 16)
    return ProverError::protocol("evaluator",
                                 "ring transparent row serialization overran its buffer");
  const Felt16 f = to_felt16(eq_value);
  std::copy(f.bytes, f.bytes + 16, row_buffer.begin());
  B128 acc;
  for (size_t k = 0; k < 16; ++k) acc += tables[k][row_buffer[k]];
  return acc;
}

Result<std::vector<B128>> ring_transparent_table(std::span<const B128> d,
                                                 std::span<const B128> row_mix,
                                                 CancelPoints* cancel) {
  check(row_mix.size() == 7, "ring transparent table needs seven row-mixing challenges");
  const RingSubsetTables tables = ring_internal_subset_tables(eq_table_par(row_mix));
  std::vector<B128> t0;
  if (cancel == nullptr) {
    t0.resize(d.size());
  } else {
    resize_polled(t0, d.size(), *cancel);
    if (cancel->stopped()) return t0;
  }
  Status status;
  std::mutex status_mutex;
  parallel_for(0, d.size(), TRANSPARENT_CHUNK_ROWS, [&](size_t lo, size_t hi) {
    if (cancel != nullptr && cancel->stop(hi - lo)) return;
    std::array<uint8_t, 16> row;
    for (size_t x = lo; x < hi; ++x) {
      auto value = serialize_ring_transparent_row(d[x], row, tables);
      if (!value) {
        std::lock_guard lock(status_mutex);
        if (status.ok()) status = std::move(value).error();
        return;
      }
      t0[x] = *value;
    }
  });
  if (!status.ok()) return status.error();
  return t0;
}

Result<RingSwitchTables> ring_switch(const EvalTableInput& input, const SlotLayout& layout,
                                     B128 eta, std::span<const B128> block_challenges,
                                     std::span<const B128> row_mix, CancelFlag cancel) {
  const uint64_t t = layout.table_num_vars;
  const uint64_t v = layout.slot_num_vars();
  const uint64_t gap = v - t;
  check(v < 59, "slot height past the largest table");
  check(gap <= block_challenges.size(), "fewer block challenges than the height gap");
  UnitWeights weights = ring_switch_block_table(layout, eta);
  auto walk = walk_units(input, layout, weights.weights);
  if (!walk) return std::move(walk).error();

  const bool packed = layout.plan.has_packed_units();
  RingSwitchTables out;
  out.tail_power = weights.tail_power;
  // The columns' zeros and every part that follows poll the flag.
  CancelPoints points(cancel);
  resize_polled(out.whole_column, uint64_t{1} << v, points);
  if (packed) resize_polled(out.packed_column, uint64_t{1} << v, points);
  ZINTRA_TRY(points.status());

  const std::vector<RingBlockUnits> by_block =
      units_by_block(*walk, input.column_variants, uint64_t{1} << gap);
  const ProductSplit split = product_split(t, v);
  WipedVector<B128> partial_whole((split.groups - 1) << v);
  WipedVector<B128> partial_packed(packed ? (split.groups - 1) << v : 0);
  RingChunkContext context{
      input.column_variants, walk->entries,    walk->lifts,      by_block,
      walk->blinds,          walk->ring_blind, walk->h_entries,  t,
      split.chunk_rows,      split.groups,     out.whole_column, out.packed_column,
      partial_whole,         partial_packed};
  const uint64_t chunks = (uint64_t{1} << v) / split.chunk_rows;
  parallel_for(0, chunks * split.groups, 1, [&](size_t lo, size_t hi) {
    if (!points.stop()) ring_switch_subfield_products(lo, hi, context);
  });
  ZINTRA_TRY(points.status());
  if (split.groups > 1) {
    // The groups' copies are added into R and P.
    parallel_for(0, uint64_t{1} << v, SHIFT_CHUNK_ROWS, [&](size_t lo, size_t hi) {
      if (points.stop((split.groups - 1) * (hi - lo))) return;
      for (size_t g = 0; g + 1 < split.groups; ++g) {
        const size_t at = g << v;
        for (size_t x = lo; x < hi; ++x) out.whole_column[x] += partial_whole[at + x];
        if (packed)
          for (size_t x = lo; x < hi; ++x) out.packed_column[x] += partial_packed[at + x];
      }
    });
  }

  const std::vector<B128> q = eq_table_polled(block_challenges.first(gap), points);
  ZINTRA_TRY(points.status());
  std::vector<B128> d = eq_table_polled(input.eval_point, points);
  ZINTRA_TRY(points.status());
  check(d.size() == (uint64_t{1} << t), "evaluation point of another arity");
  if (packed) {
    auto rows = ring_transparent_table(d, row_mix, &points);
    if (!rows) return std::move(rows).error();
    ZINTRA_TRY(points.status());
    out.transparent = shifted_tensor(std::move(*rows), out.tail_power, q, points);
    ZINTRA_TRY(points.status());
  }
  out.row_eq = shifted_tensor(std::move(d), out.tail_power, q, points);
  ZINTRA_TRY(points.status());
  return out;
}

std::vector<SumcheckProblem> build_eval_sumcheck(std::span<const RingSwitchTables> tables,
                                                 std::span<const SlotLayout> layouts) {
  check(layouts.size() >= tables.size(), "fewer layouts than ring-switched tables");
  std::vector<SumcheckProblem> problems(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    const RingSwitchTables& r = tables[i];
    SumcheckProblem& p = problems[i];
    p.num_vars = layouts[i].slot_num_vars();
    if (r.transparent) {
      p.add_term(B128::one(),
                 {PolyVariant::Values(*r.transparent), PolyVariant::Values(r.packed_column)});
    }
    p.add_term(B128::one(), {PolyVariant::Values(r.row_eq), PolyVariant::Values(r.whole_column)});
  }
  return problems;
}

}  // namespace zintra
