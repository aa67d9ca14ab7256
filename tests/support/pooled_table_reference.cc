/*
 * Recomputes pooled tables and their Merkle root slowly, from the definitions.
 * encode_pooled_table_ref puts mask coefficients and then slot members into a coefficient vector,
 * evaluates it with novel_basis_evaluations and stores the symbols at the slot's width;
 * position_record_ref cuts out one codeword position, and pooled_root_ref hashes those records
 * into a tree. Field work is done in B128, so narrower values are lifted first and brought back by
 * unlift. The helpers at the end build seeds, layouts and traces as inputs.
 */
#include "support/pooled_table_reference.h"

#include <array>
#include <cstring>

#include "blake3.h"
#include "core/abort.h"
#include "pcs/code_params.h"
#include "support/field_reference.h"
#include "support/novel_basis_reference.h"

namespace zintra::ref {
namespace {

// Images of the canonical coordinates 0..7 in GF(2^32) (the first rows of the canonical map).
constexpr uint32_t BIT_ROWS[8] = {0x00000001, 0x40a46afa, 0xc4652dfc, 0x7ecda763,
                                  0x9c8bad52, 0x3ea34653, 0x049aaa6a, 0x4c7d73fb};
// Roots in GF(2^32) of the B8 and B16 polynomials.
constexpr uint32_t GAMMA8 = 0xa2e260ca;
constexpr uint32_t GAMMA16 = 0x678529be;

// Reads the cell's bits as polynomial coefficients and evaluates at root: cell 5 gives 1 ^ root^2.
// Bits from position `bits` upward are ignored.
uint32_t power_sum(uint32_t root, uint32_t cell, int bits) {
  uint32_t acc = 0, p = 1;
  for (int i = 0; i < bits; ++i) {
    if ((cell >> i) & 1) acc ^= p;
    p = mul_b32_ref(p, root);
  }
  return acc;
}

bool bit_at(B128 v, int i) { return ((i < 64 ? v.lo >> i : v.hi >> (i - 64)) & 1) != 0; }
// The value must not be zero, since __builtin_clzll(0) is undefined; unlift checks this before a
// row enters its basis.
int top_bit(B128 v) { return v.hi ? 127 - __builtin_clzll(v.hi) : 63 - __builtin_clzll(v.lo); }

// The w-bit value whose lift through the embedding rows is v (solved by elimination).
uint64_t unlift(B128 v, const std::array<B128, 64>& rows, int w) {
  // v is the sum of the input rows whose indexes are set in mask, and both fields change together.
  struct Row {
    B128 v;
    uint64_t mask;
  };
  std::vector<Row> basis;
  for (int i = 0; i < w; ++i) {
    Row r{rows[i], uint64_t{1} << i};
    // Each new row is reduced by the earlier ones in order, so it has a zero at all their top
    // bits. Adding a later row therefore never brings back a bit already cleared.
    for (const Row& b : basis)
      if (bit_at(r.v, top_bit(b.v))) r = {r.v + b.v, r.mask ^ b.mask};
    check(!r.v.is_zero(), "embedding rows are dependent");
    basis.push_back(r);
  }
  uint64_t out = 0;
  // The same order as above is required: each top bit then decides whether its row takes part, and
  // a value in the span ends at zero.
  for (const Row& b : basis)
    if (bit_at(v, top_bit(b.v))) {
      v += b.v;
      out ^= b.mask;
    }
  check(v.is_zero(), "value outside the sub-field");
  return out;
}

// Little-endian, at most the low 8 bytes; 16-byte cells go through read_b128 instead.
uint64_t read_cell(const ColumnData& c, uint64_t row) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < std::min<uint64_t>(c.width(), 8); ++i)
    v |= uint64_t{c.data()[row * c.width() + i]} << (8 * i);
  return v;
}

B128 read_b128(const ColumnData& c, uint64_t row) {
  B128 v;
  std::memcpy(&v, c.data() + row * 16, 16);
  return v;
}

}  // namespace

Digest blake3_of(std::span<const uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

// Gives the 32-bit image of a narrow cell. A Bit cell uses all its 8 low bits, so 5 gives
// 0x00000001 ^ 0xc4652dfc = 0xc4652dfd.
uint32_t cell_image_ref(ColumnType type, uint32_t cell) {
  switch (type) {
    case ColumnType::Bit: {
      uint32_t acc = 0;
      for (int i = 0; i < 8; ++i)
        if ((cell >> i) & 1) acc ^= BIT_ROWS[i];
      return acc;
    }
    case ColumnType::B8:
      return power_sum(GAMMA8, cell, 8);
    case ColumnType::B16:
      return power_sum(GAMMA16, cell, 16);
    default:
      return cell;
  }
}

B128 support_coefficient_ref(const MaskPrg& prg, ColumnType type, uint64_t slot, uint64_t sigma,
                             uint64_t s, uint64_t u) {
  // Each segment owns s consecutive block indexes: with s = 100, segment 2 uses 200 to 299.
  const B128 block = prg.block(sigma * s + u, slot);
  const int w = static_cast<int>(column_type_bits(type));
  if (w == 128) return block;
  // A narrower slot keeps only the low w bits of the block, lifted so that the codeword stays in
  // the sub-field.
  const uint64_t v = w == 32 ? (block.lo & 0xffffffffu) : block.lo;
  B128 acc;
  for (int i = 0; i < w; ++i)
    if ((v >> i) & 1) acc += tables().embed[w == 32 ? 2 : 3][i];
  return acc;
}

RefTable encode_pooled_table_ref(const ColumnTrace& trace, const Config& config, const Seed& seed,
                                 const SlotLayout& layout, bool h_table) {
  const uint64_t b = layout.pool_num_vars, t = layout.table_num_vars;
  const uint64_t n = uint64_t{1} << b;
  const CodeShape code = choose_code_shape(config.code_params(), n);
  const uint64_t s = code.support_size, N = code.codeword_len;
  RefTable out;
  // A segment holds 2^b message values. A column longer than that spreads over several segments;
  // otherwise one segment holds up to 2^(b - t) members.
  out.segments = t >= b ? uint64_t{1} << (t - b) : 1;
  out.codeword_len = N;
  const MaskPrg prg(seed);
  const uint64_t columns = trace.num_columns();
  const uint64_t slots = h_table ? layout.h_slot_count : layout.slot_types.size();
  for (uint64_t j = 0; j < slots; ++j) {
    const ColumnType type = h_table ? ColumnType::B128 : layout.slot_types[j];
    const int w = static_cast<int>(column_type_bits(type));
    // Members: a column index, or a blind tweak (marked by the flag).
    std::vector<std::pair<bool, uint64_t>> members;
    if (h_table) {
      const auto [lo, hi] = layout.row_chunk(j);
      for (uint64_t i = lo; i < hi; ++i) members.push_back({false, i});
    } else {
      for (uint64_t k = layout.slot_starts[j]; k < layout.slot_starts[j + 1]; ++k) {
        const uint64_t i = layout.column_order[k];
        // Entries past the trace's columns are blinds. Their tweaks start at `slots`, above every
        // slot index used for the masks, so the two never ask for the same block. With 5 columns
        // and 3 slots, entry 6 gets tweak 4.
        members.push_back(i < columns ? std::pair{false, i} : std::pair{true, i - columns + slots});
      }
    }
    auto lift = [&](uint64_t v) -> B128 {
      if (w == 128) unreachable("lift of a B128 symbol");
      B128 acc;
      for (int i = 0; i < w; ++i)
        if ((v >> i) & 1) acc += tables().embed[w == 32 ? 2 : 3][i];
      return acc;
    };
    RefSlot slot{type, {}};
    for (uint64_t sigma = 0; sigma < out.segments; ++sigma) {
      std::vector<B128> c(N);
      // Coefficients 0 to s - 1 are the mask and the next n are the message; what follows keeps
      // its initial value.
      for (uint64_t u = 0; u < s; ++u) c[u] = support_coefficient_ref(prg, type, j, sigma, s, u);
      for (uint64_t r = 0; r < n; ++r) {
        // g is the position in the slot's members laid end to end: its high bits pick the member,
        // its low t bits the row. With t = 3 and b = 5, r = 13 is member 1, row 5; with t = 5 and
        // b = 3, segment 2 and r = 1 give g = 17, which is member 0, row 17.
        const uint64_t g = sigma * n + r;
        const uint64_t k = g >> t, row = g & ((uint64_t{1} << t) - 1);
        // A slot need not be full; positions past its last member add nothing.
        if (k >= members.size()) continue;
        const auto [blind, index] = members[k];
        if (blind) {
          // The block is stored without a lift, so blinds belong in B128 slots.
          c[s + r] = prg.block(row, index);
          continue;
        }
        const ColumnData& col = trace.column(index);
        if (w == 128) {
          c[s + r] = read_b128(col, row);
        } else if (w == 64) {
          c[s + r] = lift(read_cell(col, row));
        } else {
          c[s + r] =
              lift(cell_image_ref(col.col_type(), static_cast<uint32_t>(read_cell(col, row))));
        }
      }
      for (const B128& e : novel_basis_evaluations(c, B128())) {
        if (w == 128) {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
          slot.bytes.insert(slot.bytes.end(), p, p + 16);
          continue;
        }
        // unlift also checks that every evaluation stayed in the slot's sub-field.
        const uint64_t v = unlift(e, tables().embed[w == 32 ? 2 : 3], w);
        for (int i = 0; i < w / 8; ++i) slot.bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
      }
    }
    out.slots.push_back(std::move(slot));
  }
  return out;
}

std::vector<uint8_t> position_record_ref(const RefTable& table, uint64_t j) {
  std::vector<uint8_t> out;
  for (uint64_t sigma = 0; sigma < table.segments; ++sigma)
    for (const RefSlot& slot : table.slots) {
      const uint64_t w = column_type_bytes(slot.type);
      // Symbols are stored segment after segment: codeword length 8, width 4, segment 1 and j = 3
      // start at byte (8 + 3) * 4 = 44.
      const uint64_t at = (sigma * table.codeword_len + j) * w;
      out.insert(out.end(), slot.bytes.begin() + at, slot.bytes.begin() + at + w);
    }
  return out;
}

Digest pooled_root_ref(std::span<const RefTable> tables, uint64_t codeword_len) {
  uint64_t leaves = 1;
  while (leaves < codeword_len) leaves *= 2;
  // The leaf count is rounded up to a power of two and the extra leaves stay all-zero digests:
  // length 6 gives 8 leaves, two of them padding.
  std::vector<Digest> level(leaves, Digest{});
  for (uint64_t j = 0; j < codeword_len; ++j) {
    // The first bytes 0x02, 0x00 and 0x01 keep leaf, record and node inputs apart. The order of
    // the tables is part of the leaf, so it changes the root.
    std::vector<uint8_t> leaf = {0x02};
    for (const RefTable& t : tables) {
      std::vector<uint8_t> record = {0x00};
      const std::vector<uint8_t> r = position_record_ref(t, j);
      record.insert(record.end(), r.begin(), r.end());
      const Digest d = blake3_of(record);
      leaf.insert(leaf.end(), d.begin(), d.end());
    }
    level[j] = blake3_of(leaf);
  }
  while (level.size() > 1) {
    std::vector<Digest> up(level.size() / 2);
    for (size_t i = 0; i < up.size(); ++i) {
      std::vector<uint8_t> node = {0x01};
      node.insert(node.end(), level[2 * i].begin(), level[2 * i].end());
      node.insert(node.end(), level[2 * i + 1].begin(), level[2 * i + 1].end());
      up[i] = blake3_of(node);
    }
    level.swap(up);
  }
  return level[0];
}

}  // namespace zintra::ref

namespace zintra::test_support {

// Bytes wrap modulo 256. As 31 is odd, the first byte differs for each k, so no two seeds are
// equal.
Seed seed_of(uint8_t k) {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(k * 31 + i);
  return s;
}

SlotLayout hand_layout(uint64_t t, uint64_t b, uint64_t columns, uint64_t blinds,
                       const std::vector<SlotSpec>& slots, uint64_t h_units) {
  SlotLayout l;
  l.table_num_vars = t;
  l.pool_num_vars = b;
  l.plan.stored_types.assign(columns, ColumnType::B32);
  // resize keeps the B32 entries and adds B128 only for the blinds, which follow the columns.
  l.plan.stored_types.resize(columns + blinds, ColumnType::B128);
  l.plan.blind_columns = blinds;
  l.plan.h_unit_count = h_units;
  // Holds one entry more than there are slots: slots of 2 and 3 members give 0, 2, 5.
  l.slot_starts = {0};
  for (const SlotSpec& s : slots) {
    l.slot_types.push_back(s.type);
    l.column_order.insert(l.column_order.end(), s.members.begin(), s.members.end());
    l.slot_starts.push_back(l.column_order.size());
  }
  const uint64_t shift = b > t ? b - t : 0;
  // Division rounded up: b = 5, t = 3 and 5 units give shift 2 and (5 + 3) >> 2 = 2 slots.
  l.h_slot_count = (h_units + (uint64_t{1} << shift) - 1) >> shift;
  return l;
}

ColumnTrace random_trace(uint64_t t, const std::vector<ColumnType>& types, Rng& rng) {
  ColumnTrace trace = ColumnTrace::create(t).value();
  for (ColumnType type : types) {
    std::vector<uint8_t> bytes(column_type_bytes(type) << t);
    // A Bit cell takes a whole byte and must be 0 or 1, so only the low random bit is kept.
    for (uint8_t& b : bytes)
      b = static_cast<uint8_t>(type == ColumnType::Bit ? rng.next() & 1 : rng.next());
    check(trace.push_column(ColumnData::copy_of(type, bytes)).ok(), "random_trace column");
  }
  return trace;
}

}  // namespace zintra::test_support
