/*
 * Turns NTT traces, whose cells hold canonical values, into two forms the engine reads: polynomial
 * sources compiled with the chiplet's constraints, and a column trace of stored bytes. The traces
 * come from a seeded random filler or from witnesses built on first use and kept in a static
 * cache. ntt_table picks one, may flip some cells, and passes it to ntt_source_table. Both
 * conversions take the first bit_words physical columns as packed 32-bit words and the rest as
 * pass-through columns typed by the chiplet's virtual layout.
 */
#include "testkit/ntt_tables.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include "field/basis.h"

namespace zintra::test {

NttTrace random_ntt_trace(const NttChiplet& chip, uint64_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const NttLayout& l = chip.layout;
  NttTrace t;
  t.bit_words = l.bit_words;
  // 32 virtual bit columns share one physical word, while a pass-through column keeps a cell of
  // its own. Physical column p >= bit_words is therefore virtual column 32 * bit_words + p -
  // bit_words.
  t.physical = l.bit_words + (l.virtual_width() - 32 * l.bit_words);
  t.rows = rows;
  t.cells.resize(rows * t.physical);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t p = 0; p < t.physical; ++p) {
      const ColumnType ty =
          p < l.bit_words ? ColumnType::B32
                          : chip.def.virtual_column_layout[32 * l.bit_words + p - l.bit_words];
      const uint64_t v = rng();
      t.at(r, p) = static_cast<uint32_t>(ty == ColumnType::Bit ? v & 1 : v);
    }
  }
  return t;
}

std::unique_ptr<NttSourceTable> ntt_source_table(const NttChiplet& chip, const NttTrace& trace,
                                                 uint64_t rows, NttPacking packing,
                                                 uint64_t seed) {
  const NttLayout& l = chip.layout;
  // The row count must be a power of two because its trailing zero count serves below as
  // log2(rows), the number of eq coordinates.
  if (rows == 0 || (rows & (rows - 1)) != 0 || rows > trace.rows)
    throw std::runtime_error("ntt_source_table: rows");
  auto t = std::make_unique<NttSourceTable>();
  t->rows = rows;
  const uint64_t bw = l.bit_words;
  t->words32.assign(bw, std::vector<uint32_t>(rows));
  // Rounds up, so an odd word count leaves the high half of the last B64 word zero: 5 words fill
  // 3.
  t->words64.assign((bw + 1) / 2, std::vector<uint64_t>(rows));
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t w = 0; w < bw; ++w) {
      const uint32_t canonical = trace.at(r, w);
      t->words32[w][r] = apply_basis_rows(CANONICAL_TO_INTERNAL_32, canonical);
      // Words 2i and 2i + 1 become the low and high halves of B64 word i. The 64-bit basis change
      // acts on the whole word, so it has to wait for the loop below, when both halves are in
      // place.
      t->words64[w / 2][r] |= uint64_t{canonical} << (32 * (w % 2));
    }
    for (std::vector<uint64_t>& col : t->words64)
      col[r] = apply_basis_rows(CANONICAL_TO_INTERNAL_64, col[r]);
  }
  const uint64_t first = 32 * bw;
  const uint64_t passes = l.virtual_width() - first;
  t->values.assign(passes, {});
  t->halves.assign(passes, {});
  t->bytes.assign(passes, {});
  // Either packing names the same canonical bit: virtual column 70 is bit 6 of B32 word 2, or bit
  // 6 of B64 word 1, whose low half is that same word.
  for (uint64_t c = 0; c < first; ++c) {
    if (packing == NttPacking::B32) {
      t->sources.push_back(
          PolyVariant::ExpandBit(ColumnType::B32, c % 32, t->words32[c / 32].data(), rows));
    } else {
      t->sources.push_back(
          PolyVariant::ExpandBit(ColumnType::B64, c % 64, t->words64[c / 64].data(), rows));
    }
  }
  for (uint64_t i = 0; i < passes; ++i) {
    const ColumnType ty = chip.def.virtual_column_layout[first + i];
    // One of the three vectors is filled, according to the column's type, and completely, before
    // its data() pointer goes into a source. Another type fills none and reaches the throw.
    for (uint64_t r = 0; r < rows; ++r) {
      const uint32_t v = trace.at(r, bw + i);
      if (ty == ColumnType::B32) t->values[i].push_back(apply_basis_rows(CANONICAL_TO_INTERNAL_32, v));
      if (ty == ColumnType::B16) t->halves[i].push_back(static_cast<uint16_t>(v));
      if (ty == ColumnType::Bit) t->bytes[i].push_back(static_cast<uint8_t>(v & 1));
    }
    if (ty == ColumnType::B32) {
      t->sources.push_back(PolyVariant::Column(ty, t->values[i].data(), rows));
    } else if (ty == ColumnType::B16) {
      t->sources.push_back(PolyVariant::Column(ty, t->halves[i].data(), rows));
    } else if (ty == ColumnType::Bit) {
      t->sources.push_back(PolyVariant::Column(ty, t->bytes[i].data(), rows));
    } else {
      throw std::runtime_error("ntt_source_table: column type");
    }
  }
  std::mt19937_64 rng(seed);
  auto b128 = [&] { return B128(rng(), rng()); };
  const uint64_t n = static_cast<uint64_t>(__builtin_ctzll(rows));
  // Draws go in this order: eq coefficient, point coordinates, then alpha in the call below. A
  // single row has an empty point.
  EqSpec eq{b128(), std::vector<B128>(n)};
  for (B128& x : eq.point) x = b128();
  Result<CompiledConstraints> compiled =
      compile_constraints(chip.def.constraint_ast, t->sources, eq, b128());
  if (!compiled.ok()) throw std::runtime_error("ntt_source_table: compile");
  t->compiled = std::move(compiled).value();
  return t;
}

namespace {

// The stored B16 form of a canonical 16-bit value.
uint16_t b16_of_canonical(uint16_t canonical) {
  // Built once by inversion: each stored value v is written at the index of its canonical image.
  // The basis change is one to one, so the 65536 entries are all filled.
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (uint32_t v = 0; v < 65536; ++v)
      t[apply_basis_rows(INTERNAL_TO_CANONICAL_16, static_cast<uint16_t>(v))] =
          static_cast<uint16_t>(v);
    return t;
  }();
  return table[canonical];
}

struct HonestTable {
  NttChiplet chip;
  NttTrace trace;
};

// Builds a set's chiplet and witness on the first request. Entries of a std::map do not move when
// others are added, so references handed out earlier stay valid. `set` must be a valid index into
// NTT_REGISTERED_PARAMS.
const HonestTable& honest_table(size_t set) {
  static std::map<size_t, HonestTable> cache;
  auto it = cache.find(set);
  if (it != cache.end()) return it->second;
  const NttParams& p = NTT_REGISTERED_PARAMS[set];
  std::mt19937_64 rng(40 + set);
  auto poly = [&] {
    Poly f{};
    for (uint32_t& c : f) c = static_cast<uint32_t>(rng() % p.q);
    return f;
  };
  std::optional<NttChiplet> chip;
  std::map<uint16_t, Poly> inputs;
  if (p.k == 0) {
    // The steps chain labels 1 to 2 to 3, so polynomial 1 is the one input; ntt_witness has
    // written label 2 by the time the second step reads it.
    chip = NttChiplet::from_steps(
        p, {{NttStep{{}, 1, 2, false, false}}, {NttStep{{}, 2, 3, true, false}}}, 100);
    inputs[1] = poly();
  } else {
    chip = NttChiplet::build(p, p.k);
    // Labels start at 1, as coef_bus_imbalance rejects label 0; k = 4 gives inputs 1 to 5.
    for (uint16_t l = 1; l <= p.k + 1; ++l) inputs[l] = poly();
  }
  if (!chip) throw std::runtime_error("honest_table: chiplet");
  NttTrace trace = ntt_witness(*chip, inputs);
  return cache.emplace(set, HonestTable{std::move(*chip), std::move(trace)}).first->second;
}

}  // namespace

ColumnTrace ntt_column_trace(const NttChiplet& chip, const NttTrace& trace) {
  const NttLayout& l = chip.layout;
  if (trace.rows == 0 || (trace.rows & (trace.rows - 1)) != 0)
    throw std::runtime_error("ntt_column_trace: rows");
  Result<ColumnTrace> out =
      ColumnTrace::create(static_cast<uint64_t>(__builtin_ctzll(trace.rows)));
  if (!out.ok()) throw std::runtime_error("ntt_column_trace: trace");
  for (uint64_t p = 0; p < trace.physical; ++p) {
    const ColumnType ty = p < l.bit_words
                              ? ColumnType::B32
                              : chip.def.virtual_column_layout[32 * l.bit_words + p - l.bit_words];
    ColumnData d = ColumnData::zeros(ty, trace.rows);
    uint8_t* bytes = d.mutable_bytes().data();
    for (uint64_t r = 0; r < trace.rows; ++r) {
      const uint32_t v = trace.at(r, p);
      if (ty == ColumnType::B32) {
        const uint32_t w = apply_basis_rows(CANONICAL_TO_INTERNAL_32, v);
        // The buffer is raw bytes, so row r of a B32 column starts at byte 4r, of a B16 column at
        // 2r and of a Bit column at r.
        std::memcpy(bytes + 4 * r, &w, 4);
      } else if (ty == ColumnType::B16) {
        const uint16_t w = b16_of_canonical(static_cast<uint16_t>(v));
        std::memcpy(bytes + 2 * r, &w, 2);
      } else if (ty == ColumnType::Bit) {
        bytes[r] = static_cast<uint8_t>(v & 1);
      } else {
        throw std::runtime_error("ntt_column_trace: column type");
      }
    }
    if (!out.value().push_column(std::move(d)).ok()) throw std::runtime_error("ntt_column_trace");
  }
  return std::move(out).value();
}

const NttChiplet& honest_ntt_chiplet(size_t set) { return honest_table(set).chip; }
const NttTrace& honest_ntt_trace(size_t set) { return honest_table(set).trace; }

std::unique_ptr<NttSourceTable> ntt_table(size_t set, NttRows kind, uint64_t rows,
                                          NttPacking packing, uint64_t seed) {
  const NttParams& p = NTT_REGISTERED_PARAMS[set];
  // For k = 0 the honest trace was made by the two-step chiplet, not by this one, so the two
  // layouts must agree for its cells to be read as the right columns.
  const std::optional<NttChiplet> chip = NttChiplet::build(p, p.k);
  if (!chip) throw std::runtime_error("ntt_table: chiplet");
  std::mt19937_64 rng(seed);
  NttTrace t;
  if (kind == NttRows::Random) {
    t = random_ntt_trace(*chip, rows, seed);
  } else {
    // This is a copy, so the flips below leave the cached trace as it was. Flipped rows are drawn
    // below `rows`, inside the prefix that ntt_source_table keeps. A flip is an XOR, so drawing
    // the same cell twice restores it.
    t = honest_ntt_trace(set);
    if (kind == NttRows::Corrupted)
      for (int i = 0; i < 12; ++i) t.flip(rng() % rows, rng() % chip->layout.virtual_width());
  }
  return ntt_source_table(*chip, t, rows, packing, seed);
}

}  // namespace zintra::test
