/*
 * Recomputes the LogUp quantities a verifier needs from claimed values, challenges and the
 * evaluation point. logup_terms_at_point walks the endpoints and asks endpoint_key_at for each
 * key, which in turn evaluates row-index and rank sources at the point. The order of endpoints and
 * of sources matters, because each takes the next power of alpha or beta. The other functions
 * stand apart: they absorb records, total claims and size the pool.
 */
#include "testkit/logup_replay.h"

#include <variant>

#include "core/abort.h"
#include "field/basis.h"

namespace zintra::test {
namespace {

constexpr uint64_t PERIOD = RANK_LABEL_PERIOD;
// g in canonical form.
constexpr B128 CLOCK_GENERATOR_CANONICAL{0xC3A64356FB127046ull, 0xF90AC8AAF4E3EF21ull};

void replay_entries(ReplayTranscript& t, std::string_view count, std::string_view id,
                    std::string_view value, std::span<const NamedValue> entries) {
  // The count is absorbed before the entries, so the transcript also fixes how many follow.
  t.u64(count, entries.size());
  for (const NamedValue& e : entries) {
    t.bytes(id, {reinterpret_cast<const uint8_t*>(e.bus_id.data()), e.bus_id.size()});
    t.element(value, e.value);
  }
}

// Square and multiply from the top bit: e = 5 passes through g and g^2 and ends at g^4 g. e = 0
// gives one.
B128 power(B128 g, uint64_t e) {
  B128 acc = B128::one();
  for (int i = 63; i >= 0; --i) {
    acc = acc * acc;
    if ((e >> i) & 1) acc = acc * g;
  }
  return acc;
}

// Addition is XOR, so point + 1 plays the part of 1 - point: row 2 over two coordinates gives
// (point[0] + 1) point[1]. Row bits past the point's length are ignored, so the row must lie
// inside the table.
B128 eq_row(uint64_t row, std::span<const B128> point) {
  B128 v = B128::one();
  for (size_t i = 0; i < point.size(); ++i)
    v = v * (((row >> i) & 1) ? point[i] : point[i] + B128::one());
  return v;
}

// sum_i e_i r_i over the coordinates i in [first, first + count) below the point's length,
// e_i the internal image of canonical basis element i - first.
B128 row_bits_at(std::span<const B128> point, uint64_t first, uint64_t count) {
  // Index bits the table does not have count as zero: byte 1 of a 10-variable table sums over
  // coordinates 8 and 9 only.
  B128 acc;
  for (uint64_t i = 0; i < count && first + i < point.size(); ++i)
    acc += to_internal(B128(i < 64 ? uint64_t{1} << i : 0, 0)) * point[first + i];
  return acc;
}

}  // namespace

B128 endpoint_key_at(const LogUpTableView& v, size_t j) {
  B128 key, c = B128::one();
  // c carries the power of beta across sources, and a Columns source uses up one power per column:
  // Column 3 followed by Columns {1, 2} gives v3 + beta v1 + beta^2 v2.
  auto add = [&](B128 x) {
    key += c * x;
    c = c * v.beta;
  };
  for (const BusSource& bs : v.endpoints[j].spec.sources) {
    const SourceKind& s = bs.source;
    if (const auto* col = s.as<SourceKind::Column>()) {
      add(v.values[col->col]);
    } else if (const auto* phase = s.as<SourceKind::PhaseColumn>()) {
      add(v.values[phase->col]);
    } else if (const auto* cols = s.as<SourceKind::Columns>()) {
      for (uint64_t i : cols->cols) add(v.values[i]);
    } else if (const auto* k = s.as<SourceKind::Constant>()) {
      add(to_internal(k->value));
    } else if (const auto* le = s.as<SourceKind::RowIndexLeBytes>()) {
      add(row_bits_at(v.point, 0, 8 * (le->byte_count < 8 ? le->byte_count : 8)));
    } else if (const auto* b = s.as<SourceKind::RowIndexByte>()) {
      add(b->byte_index > 7 ? B128::zero() : row_bits_at(v.point, 8 * b->byte_index, 8));
    } else {
      check(j < v.plans.size() && v.plans[j], "logup_terms_at_point: EmitRank without a plan");
      add(rank_clock_at_point(*v.plans[j], v.point));
    }
  }
  return key;
}

void replay_logup_claims(ReplayTranscript& t, std::span<const NamedValue> claims) {
  replay_entries(t, "logup_claim_count", "logup_claim_bus_id", "logup_claim_sum", claims);
}

void replay_logup_h_evals(ReplayTranscript& t, std::span<const NamedValue> h_evals) {
  replay_entries(t, "logup_h_count", "logup_h_bus_id", "logup_h_eval", h_evals);
}

B128 rank_clock_at_point(const EmitRankPlan& plan, std::span<const B128> point) {
  const B128 g = to_internal(CLOCK_GENERATOR_CANONICAL);
  std::vector<uint64_t> rows;
  if (const auto* r = std::get_if<SelectorPlan::Rows>(&plan.rows.rows)) {
    rows = r->rows;
  } else {
    // Origin 4, stride 8, count 2 and ones {0, 3} list rows 4, 7, 12 and 15. The listing order is
    // the emission order, which decides the power of g each row gets.
    for (const RankSegment& s : std::get<SelectorPlan::Segments>(plan.rows.rows).segments)
      for (uint64_t k = 0; k < s.count; ++k)
        for (uint64_t o : s.ones) rows.push_back(s.origin + s.stride * k + o);
  }
  // The first row listed gets g^start and each later one a further factor g. Reducing start keeps
  // the power as long as the order of g divides the period.
  B128 acc, x = power(g, plan.start % PERIOD);
  for (uint64_t r : rows) {
    acc += x * eq_row(r, point);
    x = x * g;
  }
  return acc;
}

B128 logup_terms_at_point(const LogUpTableView& v) {
  const uint64_t n = v.point.size();
  B128 total, a = v.first_coefficient;
  for (size_t j = 0; j < v.endpoints.size(); ++j) {
    const PermutationCheck& e = v.endpoints[j];
    const B128 h = v.h_evals[j];
    B128 claim_term = h;
    if (e.spec.kind == BusKind::Lookup) {
      const auto it = v.r_bus->find(e.bus_id);
      check(it != v.r_bus->end() && it->second.size() >= n,
            "logup_terms_at_point: lookup bus without a point");
      // The eq polynomial between the table's point and the bus point. Bus coordinates beyond the
      // table's n contribute r + 1, which places a shorter table at index zero of the extra
      // variables.
      B128 factor = B128::one();
      for (size_t i = 0; i < it->second.size(); ++i)
        factor = factor * (i < n ? (v.point[i] * it->second[i] +
                                    (v.point[i] + B128::one()) * (it->second[i] + B128::one()))
                                 : it->second[i] + B128::one());
      claim_term = h * factor;
    }
    B128 s = e.spec.selector ? v.values[*e.spec.selector] : B128::one();
    if (e.spec.recv_selector) s += v.values[*e.spec.recv_selector];
    // In characteristic 2, h (gamma + key) + s is zero exactly when h (gamma + key) equals s.
    // Without a send selector s starts at one.
    total += a * (claim_term + v.eq_at_point * (h * (v.gamma + endpoint_key_at(v, j)) + s));
    a = a * v.alpha;
  }
  return total;
}

std::map<std::string, B128> logup_claim_sums(std::span<const std::vector<NamedValue>> tables) {
  std::map<std::string, B128> sums;
  // A bus seen for the first time starts from zero, and equal contributions cancel because
  // addition is XOR.
  for (const auto& claims : tables)
    for (const NamedValue& c : claims) sums[c.bus_id] += c.value;
  return sums;
}

std::vector<PoolTableShape> h_pool_shapes(std::span<const HTableInfo> tables,
                                          uint64_t pool_num_vars) {
  std::vector<PoolTableShape> out;
  for (const HTableInfo& t : tables) {
    if (t.endpoints == 0) continue;
    // With a pool of 6 variables, 5 endpoints on 4 variables give shift 2, so (5 + 3) >> 2 = 2
    // slots in 1 segment. The same endpoints on 8 variables give shift 0, so 5 slots in 4
    // segments.
    const uint64_t shift = pool_num_vars > t.num_vars ? pool_num_vars - t.num_vars : 0;
    const uint64_t slots = (t.endpoints + (uint64_t{1} << shift) - 1) >> shift;
    const uint64_t segments = t.num_vars > pool_num_vars ? uint64_t{1} << (t.num_vars - pool_num_vars) : 1;
    out.push_back({segments, std::vector<uint32_t>(slots, 16)});
  }
  return out;
}

PermutationCheck bus_endpoint(std::string bus_id, BusKind kind, std::vector<BusSource> tuple,
                              std::optional<uint64_t> selector,
                              std::optional<uint64_t> recv_selector) {
  PermutationCheck e;
  e.bus_id = std::move(bus_id);
  e.spec.kind = kind;
  e.spec.sources = std::move(tuple);
  e.spec.selector = selector;
  e.spec.recv_selector = recv_selector;
  return e;
}

}  // namespace zintra::test
