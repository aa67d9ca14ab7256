#include "logup/bus_columns.h"

#include <cstring>

#include "core/abort.h"
#include "core/wiping.h"
#include "field/b128x4.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "field/column_element.h"
#include "field/lift8.h"
#include "logup/rank_clock.h"
#include "logup/row_chunks.h"

namespace zintra {
namespace {

constexpr const char* UNSUPPORTED_SELECTOR = "selector column resolved to an unsupported PolyVariant";

// Rows per batch inversion: one inversion each, so a 2^14-row table spreads over 16 workers.
constexpr size_t INVERT_CHUNK_ROWS = 1024;

B128x4 load_lanes(const B128* p, size_t lanes) {
  B128x4 v = B128x4::broadcast(B128::one());
  for (size_t i = 0; i < lanes; ++i) v.lane[i] = p[i];
  return v;
}
void store_lanes(B128* p, const B128x4& v, size_t lanes) {
  for (size_t i = 0; i < lanes; ++i) p[i] = v.lane[i];
}

// One chunk of batch inversion. Four prefix chains run side by side in the lanes of a B128x4
// (lane c takes rows c, c + 4, ...), so the products are not one latency-bound chain; their
// four totals share the chunk's single inversion.
bool invert_chunk(const B128* in, B128* out, size_t len) {
  const size_t groups = (len + 3) / 4;
  auto lanes_of = [&](size_t g) { return len - 4 * g < 4 ? len - 4 * g : 4; };
  B128x4 acc = B128x4::broadcast(B128::one());
  for (size_t g = 0; g < groups; ++g) {
    const size_t lanes = lanes_of(g);
    store_lanes(out + 4 * g, acc, lanes);
    acc = mul4(acc, load_lanes(in + 4 * g, lanes));
  }
  const B128 t0 = acc.lane[0], t1 = acc.lane[1], t2 = acc.lane[2], t3 = acc.lane[3];
  const B128 q01 = t0 * t1, q23 = t2 * t3;
  const B128 total = q01 * q23;
  if (total.is_zero()) return false;
  const B128 inv_total = inv(total);  // constant time
  const B128 inv01 = inv_total * q23, inv23 = inv_total * q01;
  B128x4 back{{inv01 * t1, inv01 * t0, inv23 * t3, inv23 * t2}};
  for (size_t g = groups; g-- > 0;) {
    const size_t lanes = lanes_of(g);
    const B128x4 prefix = load_lanes(out + 4 * g, lanes);
    const B128x4 d = load_lanes(in + 4 * g, lanes);
    store_lanes(out + 4 * g, mul4(back, prefix), lanes);
    back = mul4(back, d);
  }
  return true;
}

// Calls keep(x, bit) for the rows lo .. hi - 1 of a packed-bit or Bit selector of a table of
// `rows` rows.
template <class Keep>
bool visit_bit_selector(const PolyVariant& s, uint64_t rows, uint64_t lo, uint64_t hi,
                        Keep&& keep) {
  if (s.kind() == PolyKind::ExpandBit) {
    visit_packed_type(s.element_type(), [&](auto t) {
      constexpr ColumnType T = decltype(t)::value;
      check(s.bit < 8 * sizeof(ColumnStorage<T>), "canonical bit index out of bounds");
      check(rows <= s.count, "selector column shorter than the table");
      for (uint64_t x = lo; x < hi; ++x) keep(x, canonical_bit_at<T>(s.data, x, s.bit));
    });
    return true;
  }
  if (s.kind() == PolyKind::Column && s.element_type() == ColumnType::Bit) {
    check(rows <= s.count, "selector column shorter than the table");
    const uint8_t* b = s.elements<uint8_t>();
    for (uint64_t x = lo; x < hi; ++x) keep(x, bit_of_byte(b[x]));
    return true;
  }
  return false;
}

// apply_selector_column on rows lo .. lo + h.size() - 1 of a table of `rows` rows (h holds
// those rows).
Status apply_selector_rows(std::span<B128> h, uint64_t lo, uint64_t rows,
                           std::optional<uint64_t> selector, std::span<const PolyVariant> sources) {
  if (!selector) return {};
  check(*selector < sources.size(), "selector index outside the table's sources");
  const PolyVariant& s = sources[*selector];
  const uint64_t hi = lo + h.size();
  // Constant time in the selector's bits: the row is masked, not branched on.
  if (visit_bit_selector(s, rows, lo, hi, [&](uint64_t x, uint64_t bit) {
        const uint64_t mask = 0 - bit;
        B128& v = h[x - lo];
        v = {v.lo & mask, v.hi & mask};
      }))
    return {};
  if (s.kind() == PolyKind::Values) {
    const uint64_t both = hi < s.count ? hi : s.count;
    const B128* v = s.elements<B128>();
    for (uint64_t x = lo; x < both; ++x) h[x - lo] *= v[x];
    return {};
  }
  if (s.kind() == PolyKind::Column && is_packed_type(s.element_type())) {
    check(rows <= s.count, "selector column shorter than the table");
    visit_packed_type(s.element_type(), [&](auto t) {
      constexpr ColumnType T = decltype(t)::value;
      for (uint64_t x = lo; x < hi; ++x) h[x - lo] *= lift_at<T>(s.data, x);
    });
    return {};
  }
  return ProverError::protocol("LogUp", UNSUPPORTED_SELECTOR);
}

}  // namespace

void file_key_term(KeyTerms& terms, std::span<const PolyVariant> sources, uint64_t source,
                   B128 coefficient) {
  check(source < sources.size(), "bus source index outside the table's sources");
  const PolyVariant& s = sources[source];
  const KeyTerm term{source, coefficient};
  switch (s.kind()) {
    case PolyKind::Values:
      terms.values.push_back(term);
      return;
    case PolyKind::ExpandBit:
      terms.packed_bits.push_back(term);
      return;
    case PolyKind::Column:
      if (s.element_type() != ColumnType::B128) {
        terms.columns.push_back(term);
        return;
      }
      break;
    default:
      break;
  }
  terms.general.push_back(term);
}

Result<KeyTerms> file_endpoint_terms(const PermutationCheck& check, size_t endpoint,
                                     std::span<const std::optional<EmitRankPlan>> plans,
                                     std::span<const PolyVariant> sources, B128 gamma, B128 beta) {
  KeyTerms terms;
  terms.gamma = gamma;
  B128 c = B128::one();
  auto next = [&] { c *= beta; };
  for (const BusSource& bs : check.spec.sources) {
    const SourceKind& s = bs.source;
    if (const auto* col = s.as<SourceKind::Column>()) {
      file_key_term(terms, sources, col->col, c);
    } else if (const auto* phase = s.as<SourceKind::PhaseColumn>()) {
      file_key_term(terms, sources, phase->col, c);
    } else if (const auto* cols = s.as<SourceKind::Columns>()) {
      for (const uint64_t i : cols->cols) {
        file_key_term(terms, sources, i, c);
        next();
      }
      continue;
    } else if (const auto* k = s.as<SourceKind::Constant>()) {
      terms.gamma += c * to_internal(k->value);
    } else if (const auto* le = s.as<SourceKind::RowIndexLeBytes>()) {
      terms.row_index_le_bytes.push_back({le->byte_count, c});
    } else if (const auto* byte = s.as<SourceKind::RowIndexByte>()) {
      terms.row_index_bytes.push_back({byte->byte_index, c});
    } else {
      ZINTRA_TRY_ASSIGN(const EmitRankPlan* plan, rank_plan_of(plans, endpoint));
      terms.clocks.push_back({plan, c});
    }
    next();
  }
  return terms;
}

namespace {

// Rows per chunk of the denominators: each row is independent of the others, so small chunks
// only spread the work over more workers (a 2^14-row table in 64 chunks).
constexpr size_t DENOMINATOR_CHUNK_ROWS = 256;

// A B8 .. B64 column term read eight rows at a time through the batched lift.
struct LiftedTerm {
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;  // per element
  Lift8Fn lift8 = nullptr;
};

// The terms of the packed columns (B8 .. B64, not Bit) with the broadcast coefficients; the
// others, Bit columns among them, stay in `rest`.
struct LiftedColumns {
  std::vector<LiftedTerm> terms;
  std::vector<B128x4> coefficients;
  std::vector<KeyTerm> keys;  // the same terms, for rows short of a group of eight
  std::vector<KeyTerm> rest;
};

LiftedColumns lift_column_terms(const KeyTerms& terms, std::span<const PolyVariant> sources,
                                uint64_t rows) {
  LiftedColumns out;
  const Lift8Ops& ops = lift8_ops();
  for (const KeyTerm& t : terms.columns) {
    const PolyVariant& s = sources[t.source];
    const ColumnType type = s.element_type();
    if (type == ColumnType::Bit || type == ColumnType::B128) {
      out.rest.push_back(t);
      continue;
    }
    check(rows <= s.count, "bus key column shorter than the table");
    Lift8Fn lift8 = nullptr;
    visit_packed_type(type, [&](auto tag) {
      lift8 = lift8_of<ColumnStorage<decltype(tag)::value>>(ops);
    });
    out.terms.push_back({static_cast<const uint8_t*>(s.data), column_type_bytes(type), lift8});
    out.coefficients.push_back(B128x4::broadcast(t.coefficient));
    out.keys.push_back(t);
  }
  return out;
}

// rows[x - lo] += sum over the terms of c * lift(column[x]) for x in [lo, lo + 8 * groups).
// Each term's eight rows are lifted at once (even rows in one four-lane value, odd rows in the
// other), and one lane-wise dot product over the terms gives four rows' sums.
// even and odd hold the lifted witness values: the caller wipes them.
void add_lifted_columns(const LiftedColumns& c, uint64_t lo, uint64_t groups, B128* rows,
                        WipedVector<B128x4>& even, WipedVector<B128x4>& odd) {
  const size_t k = c.terms.size();
  even.resize(k);
  odd.resize(k);
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t x = lo + 8 * g;
    for (size_t i = 0; i < k; ++i) {
      const LiftedTerm& t = c.terms[i];
      B128 lifted[8];
      t.lift8(t.data + x * t.bytes, lifted);
      std::memcpy(even[i].lane, lifted, 4 * sizeof(B128));
      std::memcpy(odd[i].lane, lifted + 4, 4 * sizeof(B128));
    }
    const B128x4 e = dot4_n(c.coefficients.data(), even.data(), k);
    const B128x4 o = dot4_n(c.coefficients.data(), odd.data(), k);
    B128* const r = rows + 8 * g;
    for (size_t j = 0; j < 4; ++j) {
      r[2 * j] += e.lane[j];
      r[2 * j + 1] += o.lane[j];
    }
  }
}

}  // namespace

void compute_bus_denominators(std::span<B128> d, const KeyTerms& terms,
                              std::span<const PolyVariant> sources, CancelPoints* cancel) {
  const LiftedColumns lifted = lift_column_terms(terms, sources, d.size());
  for_each_row_chunk(d.size(), DENOMINATOR_CHUNK_ROWS, [&](uint64_t lo, uint64_t hi) {
    if (cancel != nullptr && cancel->stop()) return;
    const std::span<B128> rows = d.subspan(lo, hi - lo);
    for (B128& v : rows) v = terms.gamma;
    for (const auto* group : {&terms.values, &terms.packed_bits, &lifted.rest, &terms.general})
      for (const KeyTerm& t : *group) sources[t.source].add_scaled_range(t.coefficient, lo, rows);
    if (!lifted.terms.empty()) {
      // Whole groups of eight through the lifts; a table of fewer rows term by term.
      const uint64_t groups = (hi - lo) / 8;
      WipedVector<B128x4> even, odd;
      add_lifted_columns(lifted, lo, groups, rows.data(), even, odd);
      if (const uint64_t done = 8 * groups; lo + done < hi)
        for (const KeyTerm& t : lifted.keys)
          sources[t.source].add_scaled_range(t.coefficient, lo + done, rows.subspan(done));
    }
    for (const KeyTerm& t : terms.row_index_le_bytes)
      for (uint64_t x = lo; x < hi; ++x) {
        const B128 v = row_index_value(x, t.source);
        if (!v.is_zero()) rows[x - lo] += t.coefficient * v;
      }
    for (const KeyTerm& t : terms.row_index_bytes)
      for (uint64_t x = lo; x < hi; ++x) {
        const B128 v = row_index_byte_value(x, t.source);
        if (!v.is_zero()) rows[x - lo] += t.coefficient * v;
      }
  });
}

bool batch_invert_chunks(std::span<const B128> in, std::span<B128> out, size_t chunk_size) {
  check(in.size() == out.size(), "batch inversion buffers differ in length");
  check(chunk_size != 0, "chunk size must be non-zero");
  const size_t chunks = in.empty() ? 0 : (in.size() - 1) / chunk_size + 1;
  std::vector<uint8_t> ok(chunks, 1);
  for_each_row_chunk(in.size(), chunk_size, [&](uint64_t lo, uint64_t hi) {
    ok[lo / chunk_size] = invert_chunk(in.data() + lo, out.data() + lo, hi - lo);
  });
  for (const uint8_t b : ok)
    if (!b) return false;
  return true;
}

Status apply_selector_column(std::span<B128> h, std::optional<uint64_t> selector,
                             std::span<const PolyVariant> sources) {
  return apply_selector_rows(h, 0, h.size(), selector, sources);
}

Result<const std::vector<B128>*> lookup_point(const RBusPoints& points, const std::string& bus_id,
                                              std::string_view message) {
  const auto it = points.find(bus_id);
  if (it == points.end()) return ProverError::protocol("LogUp", message);
  return &it->second;
}

B128 lookup_pad(std::span<const B128> r_bus, uint64_t n) {
  B128 pad = B128::one();
  for (uint64_t i = n; i < r_bus.size(); ++i) pad *= r_bus[i] + B128::one();
  return pad;
}

namespace {

Result<B128> endpoint_claim(const PermutationCheck& check, std::span<const B128> h, uint64_t n,
                            const BusChallenges& challenges) {
  if (check.spec.kind == BusKind::Permutation) {
    B128 sum;
    for (const B128& v : h) sum += v;
    return sum;
  }
  ZINTRA_TRY_ASSIGN(const std::vector<B128>* r,
                    lookup_point(challenges.lookup_points, check.bus_id,
                                 "lookup bus spec missing r_bus point"));
  if (r->size() < n) return ProverError::protocol("LogUp", "r_bus shorter than table num_vars");
  // Fold a copy over r_0 .. r_(n-1), lowest coordinate first.
  WipedVector<B128> v(h.begin(), h.end());
  for (uint64_t i = 0, len = v.size(); i < n; ++i, len /= 2) {
    const B128 ri = (*r)[i];
    for (uint64_t j = 0; j < len / 2; ++j) v[j] = v[2 * j] + ri * (v[2 * j] + v[2 * j + 1]);
  }
  return v[0] * lookup_pad(*r, n);
}

}  // namespace

Result<NamedValue> prove_bus_endpoint(const BusTable& table,
                                      std::span<const PermutationCheck> endpoints,
                                      size_t endpoint, const BusChallenges& challenges,
                                      std::span<B128> d, std::span<B128> h) {
  const PermutationCheck& check_ = endpoints[endpoint];
  const uint64_t rows = uint64_t{1} << table.num_vars;
  check(d.size() == rows && h.size() == rows, "bus endpoint columns differ from the table height");
  ZINTRA_TRY_ASSIGN(KeyTerms terms,
                    file_endpoint_terms(check_, endpoint, table.plans, table.sources,
                                        challenges.gamma, challenges.beta));
  compute_bus_denominators(d, terms, table.sources, table.cancel);
  for (const ClockTerm& t : terms.clocks) ZINTRA_TRY(build_rank_clock(*t.plan, d, t.coefficient));
  // Chunk by chunk: the inversion, the selectors and a permutation claim's partial sum. The
  // errors keep their order: a zero denominator anywhere, then an unsupported selector.
  const PermutationCheckSpec& spec = check_.spec;
  const bool permutation = spec.kind == BusKind::Permutation;
  const size_t chunks = static_cast<size_t>((rows - 1) / INVERT_CHUNK_ROWS + 1);
  std::vector<uint8_t> inverted(chunks, 1), selected(chunks, 1);
  WipedVector<B128> sums(chunks);  // a permutation claim's partial sums
  for_each_row_chunk(rows, INVERT_CHUNK_ROWS, [&](uint64_t lo, uint64_t hi) {
    if (table.cancel != nullptr && table.cancel->stop()) return;
    const size_t c = static_cast<size_t>(lo / INVERT_CHUNK_ROWS);
    if (!invert_chunk(d.data() + lo, h.data() + lo, hi - lo)) {
      inverted[c] = 0;
      return;
    }
    const std::span<B128> hc = h.subspan(lo, hi - lo);
    if (!spec.recv_selector) {
      selected[c] = apply_selector_rows(hc, lo, rows, spec.selector, table.sources).ok();
    } else {
      WipedVector<B128> sent(hc.begin(), hc.end());
      selected[c] = apply_selector_rows(sent, lo, rows, spec.selector, table.sources).ok() &&
                    apply_selector_rows(hc, lo, rows, spec.recv_selector, table.sources).ok();
      for (size_t x = 0; x < hc.size(); ++x) hc[x] += sent[x];
    }
    if (permutation)
      for (const B128& v : hc) sums[c] += v;
  });
  for (const uint8_t ok : inverted)
    if (!ok) return ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");
  for (const uint8_t ok : selected)
    if (!ok) return ProverError::protocol("LogUp", UNSUPPORTED_SELECTOR);
  B128 claim;
  if (permutation) {
    for (const B128& s : sums) claim += s;
  } else {
    ZINTRA_TRY_ASSIGN(claim, endpoint_claim(check_, h, table.num_vars, challenges));
  }
  return NamedValue{check_.bus_id, to_canonical(claim)};
}

}  // namespace zintra
