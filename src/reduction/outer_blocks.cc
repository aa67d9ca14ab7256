#include "reduction/outer_blocks.h"

#include <algorithm>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "field/dual_basis.h"
#include "multilinear/eq_table.h"
#include "reduction/unit_weights.h"

namespace zintra {

namespace {

constexpr uint32_t RING_TRIPLES = 127;

ProverError outer_error(std::string_view message) {
  return ProverError::protocol("outer", message);
}

// base + offset as a pad entry; past the pad is an inconsistent record.
uint32_t pad_entry(uint64_t base, uint64_t offset, const OuterSizes& sizes) {
  const uint64_t e = base + offset;
  check(offset < sizes.pad_entries && e < sizes.pad_entries,
        "outer statement: pad entry past the pad");
  return static_cast<uint32_t>(e);
}

// eq(x, r) for two points of equal length.
B128 eq_points(std::span<const B128> x, std::span<const B128> r) {
  check(x.size() == r.size(), "outer statement: points of unequal length");
  B128 e = B128::one();
  for (size_t i = 0; i < x.size(); ++i) e *= x[i] * r[i] + (B128::one() + x[i]) * (B128::one() + r[i]);
  return e;
}

struct ClaimTerm {
  B128 coefficient;  // internal
  bool packed;
};

}  // namespace

Result<EvalClaimBlock> build_eval_claim_block(std::span<const SlotLayout> layouts,
                                              std::span<const TableProof> tables,
                                              const EvalClaimFields& eval, uint32_t p0,
                                              const OuterSizes& sizes) {
  // 1. Claim wires and the first ring triple.
  std::vector<uint32_t> wires;
  uint64_t aux_base = 0;
  for (const TableProof& t : tables) {
    for (uint64_t k = 0; k < t.claimed_values.size(); ++k)
      wires.push_back(pad_entry(t.pad_positions.claimed_values, k, sizes));
    aux_base += t.product_triples.size();
  }
  check(aux_base <= sizes.product_wires, "outer statement: product wire past the oracle");

  // 2. Claim terms, current rows then next rows of each table.
  std::vector<ClaimTerm> terms;
  for (const SlotLayout& layout : layouts) {
    const uint64_t gap = layout.slot_num_vars() - layout.table_num_vars;
    if (gap > eval.rho.size()) return outer_error("fewer block challenges than a table packs");
    auto fold = ring_switch_block_fold(layout, eval.eta, eval.rho, gap);
    if (!fold) return std::move(fold).error();
    const std::vector<PlanUnit>& units = layout.plan.units;
    const size_t count = std::min(fold->weights.size(), units.size());
    // Products are taken in the internal basis: both bases describe one field. A packed
    // unit's bit l weighs by canonical basis element l.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t u = 0; u < count; ++u) {
        B128 x = fold->weights[u];
        if (pass == 1) x *= fold->tail_power;
        const PlanUnit& unit = units[u];
        const bool packed = unit.unit_class == UnitClass::Packed;
        check(!packed || unit.width <= 128, "outer statement: packed unit wider than the field");
        for (uint64_t l = 0; l < unit.width; ++l)
          terms.push_back({packed ? x * CANONICAL_TO_INTERNAL[l] : x, packed});
      }
    }
  }
  // 3.
  if (terms.size() != wires.size()) return outer_error("one pad entry per eval claim is required");

  // 4. Split into the ring gadget's pairs and plain terms.
  std::vector<std::pair<uint32_t, B128>> packed;
  std::vector<OuterTerm> initial;
  for (size_t i = 0; i < terms.size(); ++i) {
    const B128 k = terms[i].coefficient;
    if (terms[i].packed)
      packed.emplace_back(wires[i], k);
    else
      initial.push_back({WireKey::pad(wires[i]), k});
  }

  EvalClaimBlock block;
  // 5., 6.
  if (!packed.empty()) {
    check(aux_base + RING_TRIPLES <= sizes.product_wires,
          "outer statement: product wire past the oracle");
    const std::vector<B128> e = eq_table_canonical(eval.rmix);
    std::vector<B128> f = dual_frobenius_sums(e);
    check(!f.empty(), "outer statement: no frobenius weights");
    for (const auto& [wire, k] : packed) initial.push_back({WireKey::pad(wire), k * f[0]});
    initial.push_back(
        {WireKey::product(static_cast<uint32_t>(aux_base), WireKey::kC), B128::one()});
    block.ring = RingGadget{std::move(packed), std::move(f), static_cast<uint32_t>(aux_base)};
  }
  // 7., 8. Two round values per pooled round.
  std::vector<std::vector<uint32_t>> round_wires(eval.point.size());
  for (size_t i = 0; i < round_wires.size(); ++i)
    round_wires[i] = {pad_entry(p0, 2 * uint64_t{i}, sizes),
                      pad_entry(p0, 2 * uint64_t{i} + 1, sizes)};
  block.round_terms = round_basis_rows(initial, round_wires,
                                       static_cast<uint32_t>(eval.point.size()), eval.point, 2);
  return block;
}

Result<HadamardWires> build_ring_gadget_block(const EvalClaimBlock& block,
                                              std::optional<std::span<const B128>> pad) {
  HadamardWires out;
  if (!block.ring) return out;
  const RingGadget& ring = *block.ring;
  check(ring.frobenius_weights.size() == 128, "ring gadget needs 128 frobenius weights");
  const size_t n = ring.packed_terms.size();
  if (n > 0) {
    if (!pad) return outer_error("ring gadget needs the pad");
    for (const auto& [w, c] : ring.packed_terms)
      if (w >= pad->size()) return outer_error("ring gadget needs the pad");
  }
  // Triple i takes l_i = s_i * T_i, T_i = sum over j of c_j^(2^(i+1)) * p_j, s_i the weight
  // 129 - i squared i times. Squaring is additive, so writing c_j as the sum of the elements
  // x_b of its set bits b, T_i = sum over b of x_b^(2^(i+1)) * S_b, where S_b sums the p_j
  // whose coefficient has bit b set: 128 chains of squares instead of one per term. The
  // coefficients are public, so which p_j enter which S_b names no pad value. Each S_b is
  // gathered through the coefficients' bytes: p_j goes to the bucket its coefficient's byte
  // names, and S_b adds the buckets whose byte has b's bit. S and the buckets hold pad sums:
  // wiped.
  WipedVector<B128> bit_sums(128, B128::zero());
  parallel_for(0, 16, 1, [&](size_t lo, size_t hi) {
    WipedVector<B128> buckets(256);
    for (size_t k = lo; k < hi; ++k) {
      std::fill(buckets.begin(), buckets.end(), B128::zero());
      const unsigned shift = 8 * (k % 8);
      for (const auto& [w, c] : ring.packed_terms)
        buckets[((k < 8 ? c.lo : c.hi) >> shift) & 0xff] += (*pad)[w];
      for (unsigned v = 1; v < 256; ++v)
        for (unsigned t = 0; t < 8; ++t)
          if ((v >> t) & 1) bit_sums[8 * k + t] += buckets[v];
    }
  });
  // Each bit's chain of squares is its own, so the bits are shared out in groups, each summing
  // its own T; the sums are added at the end (in GF(2^128) the result does not depend on how
  // the terms were grouped).
  constexpr size_t GROUP = 8;
  constexpr size_t groups = 128 / GROUP;
  WipedVector<B128> partial(groups * RING_TRIPLES, B128::zero());
  parallel_for(0, groups, 1, [&](size_t g_lo, size_t g_hi) {
    for (size_t g = g_lo; g < g_hi; ++g) {
      B128* t = partial.data() + g * RING_TRIPLES;
      for (size_t b = g * GROUP; b < (g + 1) * GROUP; ++b) {
        B128 c = b < 64 ? B128(uint64_t{1} << b, 0) : B128(0, uint64_t{1} << (b - 64));
        for (uint32_t i = 0; i < RING_TRIPLES; ++i) {
          c = c * c;
          t[i] += c * bit_sums[b];
        }
      }
    }
  });
  std::vector<B128> s(RING_TRIPLES);
  parallel_for(0, RING_TRIPLES, 16, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      B128 x = ring.frobenius_weights[127 - i];
      for (size_t k = 0; k <= i; ++k) x = x * x;
      s[i] = x;
    }
  });
  out.resize(RING_TRIPLES);
  B128 h;
  for (uint32_t i = 0; i < RING_TRIPLES; ++i) {
    B128 sum;
    for (size_t g = 0; g < groups; ++g) sum += partial[g * RING_TRIPLES + i];
    h = h * h + s[i] * sum;
    out[126 - i] = {h, h, h * h};
  }
  return out;
}

Result<OuterBlock> build_outer_table_block(const TableProof& table, const Config& config,
                                           const BusChallenges& bus, const OuterSizes& sizes) {
  const MaskingSite& site = table.masking_site;
  const TableStatement& st = table.statement;
  check(st.ast != nullptr, "outer statement: table without its constraints");
  const uint64_t n = site.num_vars;
  const uint64_t w = site.num_columns;
  const uint64_t h = site.blind_units;
  const std::span<const B128> r = table.eval_point;
  const PadPositions& pads = table.pad_positions;

  OuterBlock block;
  // 1. Claim shape.
  const uint64_t q = w + site.bus_endpoints + h + (h != 0 && site.has_packed_units ? 128 : 0);
  if (table.claimed_values.size() != 2 * q)
    return outer_error("eval claim count does not match the table shape");
  block.claim_count = static_cast<uint32_t>(2 * q);
  // 2. Fixed columns.
  for (const FixedColumn& f : st.fixed_columns) {
    if (f.col_idx >= w) return outer_error("fixed column col_idx out of trace_width");
    block.fixed.push_back({pad_entry(pads.claimed_values, f.col_idx, sizes)});
  }
  // 3. Boundary constraints.
  for (const BoundaryConstraint& b : st.boundary_constraints) {
    const bool row_out = n < 64 && (b.row_idx >> n) != 0;
    if (b.col_idx >= w || row_out)
      return outer_error("boundary constraint out of the table");
    check(r.size() == n, "outer statement: evaluation point is not the table's");
    B128 e = B128::one();
    for (uint64_t i = 0; i < n; ++i) e *= ((b.row_idx >> i) & 1) ? r[i] : B128::one() + r[i];
    block.boundary.push_back({static_cast<uint32_t>(b.col_idx), e});
  }
  // 4. Bus endpoints.
  for (size_t j = 0; j < st.bus_endpoints.size(); ++j) {
    const PermutationCheck& pc = st.bus_endpoints[j];
    BusSpecEntry spec;
    spec.lookup_factor = B128::one();
    if (pc.spec.kind == BusKind::Lookup) {
      const auto it = bus.lookup_points.find(pc.bus_id);
      if (it == bus.lookup_points.end()) return outer_error("lookup bus spec missing r_bus point");
      const std::vector<B128>& rho = it->second;
      if (rho.size() < n) return outer_error("r_bus shorter than table num_vars");
      check(r.size() == n, "outer statement: evaluation point is not the table's");
      spec.lookup_factor = eq_points(std::span(rho).first(n), r);
      for (size_t i = n; i < rho.size(); ++i) spec.lookup_factor *= B128::one() + rho[i];
    }
    if (pc.spec.selector) {
      spec.has_selector = true;
      spec.selector = static_cast<uint32_t>(*pc.spec.selector);
    }
    if (pc.spec.recv_selector) {
      spec.has_recv_selector = true;
      spec.recv_selector = static_cast<uint32_t>(*pc.spec.recv_selector);
    }
    for (const BusSource& s : pc.spec.sources) {
      using Tag = SourceKind::Tag;
      switch (s.source.tag()) {
        case Tag::Column:
          spec.sources.push_back({BusSourceTerm::kClaimedColumn,
                                  static_cast<uint32_t>(s.source.as<SourceKind::Column>()->col)});
          break;
        case Tag::PhaseColumn:
          spec.sources.push_back(
              {BusSourceTerm::kClaimedColumn,
               static_cast<uint32_t>(s.source.as<SourceKind::PhaseColumn>()->col)});
          break;
        case Tag::Columns:
          for (uint64_t col : s.source.as<SourceKind::Columns>()->cols)
            spec.sources.push_back({BusSourceTerm::kClaimedColumn, static_cast<uint32_t>(col)});
          break;
        case Tag::Constant:
        case Tag::RowIndexLeBytes:
        case Tag::RowIndexByte:
        case Tag::EmitRank:
          spec.sources.push_back({BusSourceTerm::kPublic, 0});
          break;
      }
    }
    spec.h_eval_pad = pad_entry(pads.h_evals, j, sizes);
    const uint64_t wire = site.mul_nodes + j;
    check(wire < sizes.product_wires, "outer statement: product wire past the oracle");
    spec.product_wire = static_cast<uint32_t>(wire);
    block.bus_specs.push_back(std::move(spec));
  }
  // 5. Initial zerocheck terms: the LogUp claims after the roots, boundaries and blind pairs.
  const uint64_t blinds = config.zero_knowledge ? h : 0;
  const uint64_t c = blinds + st.boundary_constraints.size() + st.ast->roots.size();
  B128 power = B128::one();
  for (uint64_t i = 0; i < c; ++i) power *= table.alpha;
  std::vector<OuterTerm> initial;
  for (size_t l = 0; l < st.bus_endpoints.size(); ++l) {
    initial.push_back({WireKey::pad(pad_entry(pads.logup_claims, l, sizes)), power});
    power *= table.alpha;
  }
  // 6. Round wires: a values per zerocheck round.
  const uint64_t a = site.degree;
  std::vector<std::vector<uint32_t>> round_wires(n);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t k = 0; k < a; ++k)
      round_wires[i].push_back(pad_entry(pads.sumcheck, i * a + k, sizes));
  // 7.
  block.eq_factor = eq_points(table.zerocheck_point, r);
  // 8. One pair per whole blind unit.
  if (config.zero_knowledge)
    for (uint64_t i = 0; i < h; ++i) {
      check(w + q + i < 2 * q, "outer statement: blind pair past the claims");
      pad_entry(pads.claimed_values, w + q + i, sizes);
      block.zk_claim_pairs.emplace_back(static_cast<uint32_t>(w + i),
                                        static_cast<uint32_t>(w + q + i));
    }
  // 9.
  check(a < UINT32_MAX && n <= UINT32_MAX, "outer statement: table shape too large");
  block.round_terms =
      round_basis_rows(initial, round_wires, static_cast<uint32_t>(n), r, static_cast<uint32_t>(a));
  // 10. LogUp claims.
  for (size_t j = 0; j < table.logup_claims.size(); ++j)
    block.logup_claims.push_back(
        {table.logup_claims[j].bus_id, pad_entry(pads.logup_claims, j, sizes)});
  // 11.
  block.alpha = table.alpha;
  block.bus_gamma = bus.gamma;
  block.bus_beta = bus.beta;
  block.claim_pad_base = pads.claimed_values;
  block.ast = st.ast;
  block.site = site;
  return block;
}

Result<std::vector<OuterBlock>> build_outer_blocks(std::span<const TableProof> tables,
                                                   const Config& config,
                                                   const BusChallenges& bus,
                                                   const OuterSizes& sizes) {
  std::vector<OuterBlock> blocks;
  blocks.reserve(tables.size());
  for (const TableProof& t : tables) {
    auto b = build_outer_table_block(t, config, bus, sizes);
    if (!b) return std::move(b).error();
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

}  // namespace zintra
