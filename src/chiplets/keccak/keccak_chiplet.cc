/*
 * Assembles the Keccak-f[1600] table as one definition: constraint circuit, fixed columns, column
 * expansion and link bus. keccak_chiplet_factory builds the parts in turn and returns none when a
 * cross-check between them fails; a failure inside the expander or the bus endpoint aborts
 * instead. The parts meet only through virtual column numbers, so circuit, fixed patterns, bus
 * endpoint and expander must agree on the layout. Labels, expander and column types are
 * function-local statics, shared by reference after first use.
 */
#include "chiplets/keccak/keccak_chiplet.h"

#include <array>
#include <string>

#include "chiplets/circuit.h"
#include "chiplets/keccak/constants.h"
#include "core/abort.h"
#include "statement/bus_rules.h"
#include "statement/fixed_column_rules.h"
#include "statement/ordered_bus.h"

namespace zintra {
namespace {

constexpr std::string_view LINK_BUS = "keccak_link";

// Label i belongs to lane x + 5y, the order of the responder columns in keccak_link_service: label
// 7 is lane (2, 1).
const std::array<std::string, 25>& lane_labels() {
  static const std::array<std::string, 25> labels = [] {
    std::array<std::string, 25> l;
    for (unsigned i = 0; i < 25; ++i) l[i] = "keccak_lane_" + std::to_string(i);
    return l;
  }();
  return labels;
}

// Builds the 1,625 constraints: 25 lane packings gated by link_row, then the 1,600 round
// bits gated by round_active, with theta's parities and outputs shared between them.
ConstraintAst keccak_circuit() {
  // The 25 packings are registered first, then the round bits in the order 320x + 64y + z. The
  // kernel slices its weights at 25 and numbers its rounds the same way, so reordering these loops
  // would pair weights with the wrong constraints.
  Circuit c;
  const Expr active = c.input(KECCAK_ROUND_ACTIVE_COL, false);
  const Expr link = c.input(KECCAK_LINK_ROW_COL, false);

  std::vector<Expr> terms;
  for (unsigned y = 0; y < 5; ++y) {
    for (unsigned x = 0; x < 5; ++x) {
      const unsigned lane = x + 5 * y;
      const Expr packed = c.input(KECCAK_LANE_COL + lane, false);
      terms.clear();
      for (unsigned z = 0; z < 64; ++z) {
        terms.push_back(c.input(64 * lane + z, false).scale(canonical_unit(z)));
      }
      const Expr bits = Expr::sum(c, terms);
      // Addition is exclusive or on bits, so packed + bits is zero exactly when the two agree. The
      // bus reads whole lanes on link rows only, hence the gate.
      c.zero_when(link, packed.add(bits));
    }
  }

  // With 320 shared parities a theta output adds three terms instead of eleven.
  std::vector<Expr> parity;  // [x][z]
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned z = 0; z < 64; ++z) {
      std::array<Expr, 5> col = {
          c.input(keccak_state_col(x, 0, z), false), c.input(keccak_state_col(x, 1, z), false),
          c.input(keccak_state_col(x, 2, z), false), c.input(keccak_state_col(x, 3, z), false),
          c.input(keccak_state_col(x, 4, z), false)};
      parity.push_back(Expr::sum(c, col));
    }
  }
  std::vector<Expr> theta;  // [x][y][z]
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned y = 0; y < 5; ++y) {
      for (unsigned z = 0; z < 64; ++z) {
        // x - 1 and z - 1 are written as + 4 mod 5 and + 63 mod 64 to stay unsigned: output (0, 0,
        // 0) reads parities (4, 0) and (1, 63).
        std::array<Expr, 3> t = {c.input(keccak_state_col(x, y, z), false),
                                 parity[64 * ((x + 4) % 5) + z],
                                 parity[64 * ((x + 1) % 5) + (z + 63) % 64]};
        theta.push_back(Expr::sum(c, t));
      }
    }
  }
  // Rho and pi as indexing: B(u, y, z) = T[u + 3y][u][z - r[u + 3y][u]].
  auto b = [&](unsigned u, unsigned y, unsigned z) {
    // For u = 1, y = 0, z = 0 the source lane is (1, 1) with rotation 44, so zz is 20 and the
    // entry is 320 + 64 + 20 = 404.
    const unsigned src = (u + 3 * y) % 5;
    const unsigned zz = static_cast<unsigned>((z + 64 - keccak_rho(src, u)) % 64);
    return theta[320 * src + 64 * u + zz];
  };
  std::vector<Expr> rounds;
  for (unsigned x = 0; x < 5; ++x) {
    for (unsigned y = 0; y < 5; ++y) {
      for (unsigned z = 0; z < 64; ++z) {
        const Expr b0 = b(x, y, z), b1 = b((x + 1) % 5, y, z), b2 = b((x + 2) % 5, y, z);
        // Chi's b0 xor (not b1 and b2) is b0 + (1 + b1) b2 = b0 + b2 + b1 b2, one multiplication
        // per bit.
        const Expr m = b1.mul(b2);
        const std::array<Expr, 3> chi_terms = {b0, b2, m};
        const Expr chi = Expr::sum(c, chi_terms);
        const Expr next = c.input(keccak_state_col(x, y, z), true);
        rounds.clear();
        // Iota touches lane (0, 0) alone. One selector is on in each active row, so the sum of
        // those whose constant sets bit z is that round's constant bit. Bit 2 is set in no
        // constant and takes the shorter constraint below.
        if (x == 0 && y == 0) {
          for (unsigned t = 0; t < 24; ++t) {
            if ((KECCAK_ROUND_CONSTANTS[t] >> z) & 1) {
              rounds.push_back(c.input(KECCAK_SELECTOR_COL + t, false));
            }
          }
        }
        if (!rounds.empty()) {
          const Expr iota = Expr::sum(c, rounds);
          const std::array<Expr, 3> e = {next, chi, iota};
          // The row after row 24 starts another block, so the gate must be off there or the
          // constraint would tie unrelated states together.
          c.zero_when(active, Expr::sum(c, e));
        } else {
          c.zero_when(active, next.add(chi));
        }
      }
    }
  }
  return std::move(c).into_ast();
}

FixedColumn block_pattern(uint64_t col, auto&& one_on_row) {
  FixedShape::Cadence cadence;
  cadence.stride = KECCAK_ROWS_PER_BLOCK;
  cadence.count = 1;
  cadence.origin = 0;
  for (uint64_t row = 0; row < KECCAK_ROWS_PER_BLOCK; ++row) {
    cadence.values.push_back(one_on_row(row) ? B128::one() : B128::zero());
  }
  return {col, FixedShape{std::move(cadence)}};
}

std::vector<FixedColumn> keccak_fixed_columns() {
  std::vector<FixedColumn> fixed;
  fixed.push_back(block_pattern(KECCAK_ROUND_ACTIVE_COL, [](uint64_t r) { return r < 24; }));
  fixed.push_back(block_pattern(KECCAK_LINK_ROW_COL, [](uint64_t r) { return r == 0 || r == 24; }));
  // The B32 selector column expands to 32 bits for 24 rounds; bits 24 .. 31 are fixed to zero on
  // every row rather than left free.
  for (uint64_t t = 0; t < 32; ++t) {
    fixed.push_back(
        block_pattern(KECCAK_SELECTOR_COL + t, [t](uint64_t r) { return t < 24 && r == t; }));
  }
  return fixed;
}

}  // namespace

std::string keccak_chiplet_name() { return "KeccakChiplet"; }

// The order of the steps sets the virtual numbering: 1,600 state bits, 32 selector bits, 25 whole
// lanes, 2 control bits, 1,659 in all. The reused lanes add no physical column, which leaves 28.
VirtualExpanderBuilder& keccak_expander_entries(VirtualExpanderBuilder& builder, uint64_t p) {
  return builder.expand_bits(25, ColumnType::B64)
      .expand_bits(1, ColumnType::B32)
      .reuse_pass_through(p, 25)
      .control_bits(2);
}

const VirtualExpander& keccak_expander() {
  static const VirtualExpander expander = [] {
    VirtualExpanderBuilder builder;
    keccak_expander_entries(builder, 0);
    Result<VirtualExpander> built = builder.build();
    if (!built.ok()) abort_with("KeccakChiplet expander");
    return std::move(built).value();
  }();
  return expander;
}

// The order must follow the expander's physical one; the factory compares only the counts.
const std::vector<ColumnType>& keccak_column_types() {
  static const std::vector<ColumnType> types = [] {
    std::vector<ColumnType> t(25, ColumnType::B64);
    t.push_back(ColumnType::B32);
    t.push_back(ColumnType::Bit);
    t.push_back(ColumnType::Bit);
    return t;
  }();
  return types;
}

Service keccak_link_schema() {
  Service s;
  s.name = std::string(LINK_BUS);
  s.kind = BusKind::Permutation;
  for (const std::string& label : lane_labels()) s.slots.push_back({ServiceSlot::Value{label}});
  s.slots.push_back({ServiceSlot::EmitRank{}});
  return s;
}

PermutationCheckSpec keccak_link_service() {
  std::array<uint64_t, 25> lanes;
  for (uint64_t l = 0; l < 25; ++l) lanes[l] = KECCAK_LANE_COL + l;
  Result<PermutationCheckSpec> spec =
      keccak_link_schema().responder_spec(lanes, KECCAK_LINK_ROW_COL);
  if (!spec.ok()) abort_with("service slots match the responder columns");
  return std::move(spec).value();
}

uint64_t check_keccak_rows(uint64_t num_rows, uint64_t num_blocks) {
  // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0) {
    abort_with("num_rows must be a power of two");
  }
  uint64_t need = 0;
  // An overflowing product becomes UINT64_MAX, above any 64-bit power of two, so the next test
  // still rejects it. Two blocks need 50 rows, hence a table of 64.
  if (__builtin_mul_overflow(num_blocks, KECCAK_ROWS_PER_BLOCK, &need)) need = UINT64_MAX;
  if (need > num_rows) {
    abort_with(std::to_string(num_blocks) + " blocks need " + std::to_string(need) +
               " rows, the table holds " + std::to_string(num_rows));
  }
  return num_rows;
}

std::optional<ChipletDef> keccak_chiplet_factory() {
  check_keccak_rows(32, 1);
  std::vector<PermutationCheck> buses;
  buses.push_back({std::string(LINK_BUS), keccak_link_service()});
  if (!check_bus_clock(buses[0].spec).ok()) return std::nullopt;

  ConstraintAst ast = keccak_circuit();
  std::vector<FixedColumn> fixed = keccak_fixed_columns();
  if (!check_bus_selectors(buses, fixed).ok()) return std::nullopt;

  const VirtualExpander& expander = keccak_expander();
  const std::vector<ColumnType>& vtypes = expander.virtual_layout;
  // Each fixed column must lie in the virtual layout, have a shape its type accepts and appear
  // only once.
  for (size_t i = 0; i < fixed.size(); ++i) {
    const uint64_t col = fixed[i].col_idx;
    if (col >= vtypes.size()) return std::nullopt;
    if (!validate_fixed_shape(fixed[i].shape, vtypes[col], false, 0).ok()) return std::nullopt;
    for (size_t j = 0; j < i; ++j) {
      if (fixed[j].col_idx == col) return std::nullopt;
    }
  }
  const std::array<OrderedBusTable, 1> tables = {
      OrderedBusTable{OrderedTableKind::ChipletUnknownHeight, 0, buses, fixed}};
  if (!collect_ordered_buses(tables).ok()) return std::nullopt;
  if (keccak_column_types().size() != expander.physical_count) return std::nullopt;

  // buses and fixed are moved only from here on, after the last check that reads them.
  ChipletDef def;
  def.name = keccak_chiplet_name();
  def.num_columns = vtypes.size();
  def.column_layout = keccak_column_types();
  def.virtual_column_layout = vtypes;
  def.virtual_expander = expander;
  def.constraint_ast = std::move(ast);
  def.fixed_columns = std::move(fixed);
  def.permutation_checks = std::move(buses);
  return def;
}

}  // namespace zintra
