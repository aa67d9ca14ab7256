/*
 * Replays an outer proof from its record and the public sizes. The transcript first yields the
 * challenges and the query positions, with each response absorbed before the next challenge is
 * drawn. The openings are then hashed up to the two roots, giving one column of cells per
 * position, and each column is tested against the three responses. Two last checks look at the
 * responses on the message subspace itself. Hashing and absorbing use canonical elements,
 * arithmetic uses the internal basis, and addition doubles as subtraction because the field has
 * characteristic two.
 */
#include "testkit/outer_verifier.h"

#include <algorithm>
#include <map>

#include "blake3.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "pcs/cantor_basis.h"
#include "testkit/pool_opening.h"

namespace zintra::test {
namespace {

// The length goes in first, then each element as 16 little-endian bytes, low word before high
// word. The elements must still be canonical here.
void absorb_vec(ReplayTranscript& t, std::string_view label, std::span<const B128> v) {
  t.u64(label, v.size());
  for (B128 x : v) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<uint8_t>(x.lo >> (8 * i));
      bytes[8 + i] = static_cast<uint8_t>(x.hi >> (8 * i));
    }
    t.raw(std::span<const uint8_t>(bytes, 16));
  }
}

std::vector<B128> challenges(ReplayTranscript& t, std::string_view label, uint64_t n) {
  std::vector<B128> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(t.challenge(label));
  return out;
}

// Gives 0 for both 0 and 1, and 3 for 5.
uint64_t ceil_log2(uint64_t a) {
  uint64_t m = 0;
  while ((uint64_t{1} << m) < a) ++m;
  return m;
}

// The point of index x in shift + span(beta): shift plus beta_t for every set bit t of x.
B128 point(std::span<const B128> beta, B128 shift, uint64_t x) {
  for (size_t t = 0; x != 0; ++t, x >>= 1)
    if (x & 1) shift += beta[t];
  return shift;
}

// P(y) for novel-basis coefficients d (internal): X_i(y) is the product of s_t(y) over the
// set bits t of i, s_0(y) = y, s_(t+1) = s_t^2 + s_t.
B128 novel_eval(std::span<const B128> d, B128 y) {
  std::vector<B128> s{y};
  while ((size_t{1} << s.size()) < d.size()) s.push_back(s.back() * s.back() + s.back());
  std::vector<B128> x(d.size());
  B128 sum;
  for (size_t i = 0; i < d.size(); ++i) {
    // Index 0 has no top bit, and __builtin_clzll is undefined on zero. Other indices reuse the
    // entry without their top bit, so x[6] = x[2] * s[2].
    if (i == 0) {
      x[i] = B128::one();
    } else {
      const size_t top = 63 - static_cast<size_t>(__builtin_clzll(i));
      x[i] = x[i ^ (size_t{1} << top)] * s[top];
    }
    sum += d[i] * x[i];
  }
  return sum;
}

// s_log_k(y): the vanisher X_k.
B128 vanisher_at(B128 y, uint64_t k) {
  // Takes log2(k) steps, three for k = 8, and so expects k to be a power of two.
  for (uint64_t m = 1; m < k; m *= 2) y = y * y + y;
  return y;
}

std::vector<B128> internal(std::span<const B128> canonical) {
  std::vector<B128> out;
  for (B128 x : canonical) out.push_back(to_internal(x));
  return out;
}

// The opened columns (internal), one per index, if the opening has the indices, the cell count
// and leaves that walk to `root`.
std::optional<std::vector<std::vector<B128>>> opened_columns(const OracleOpening& o,
                                                             std::span<const uint64_t> positions,
                                                             uint64_t rows, uint64_t n,
                                                             const Digest& root) {
  if (o.indices.size() != positions.size() || o.cells.size() != positions.size() * rows)
    return std::nullopt;
  std::map<uint64_t, Digest> leaves;
  std::vector<std::vector<B128>> columns;
  for (size_t i = 0; i < positions.size(); ++i) {
    if (o.indices[i] != positions[i]) return std::nullopt;
    blake3_hasher h;
    blake3_hasher_init(&h);
    const uint8_t prefix = 0x00;
    blake3_hasher_update(&h, &prefix, 1);
    std::vector<B128> column;
    for (uint64_t r = 0; r < rows; ++r) {
      // Cells are stored column after column, in the order of the positions. The leaf hash covers
      // the canonical bytes behind 0x00; conversion to the internal basis comes only afterwards.
      const B128 cell = o.cells[i * rows + r];
      uint8_t bytes[16];
      for (int b = 0; b < 8; ++b) {
        bytes[b] = static_cast<uint8_t>(cell.lo >> (8 * b));
        bytes[8 + b] = static_cast<uint8_t>(cell.hi >> (8 * b));
      }
      blake3_hasher_update(&h, bytes, 16);
      column.push_back(to_internal(cell));
    }
    blake3_hasher_finalize(&h, leaves[positions[i]].data(), 32);
    columns.push_back(std::move(column));
  }
  const auto walked = merkle_walk(n, std::move(leaves), o.siblings);
  if (!walked || *walked != root) return std::nullopt;
  return columns;
}

}  // namespace

std::string check_outer_proof(ReplayTranscript& t, const OuterPublic& pub,
                              const OuterRecord& record) {
  const uint64_t k = pub.message_len, n = pub.domain_len, c = pub.row_capacity;
  const uint64_t e = pub.entry_rows, d = pub.aux_rows, mask = e + 3 * d;
  // The lengths are checked before the transcript moves. Both roots must already be absorbed by
  // the caller, as nothing here absorbs them.
  if (record.outer_w.size() != k) return "outer_w is not k long";
  if (record.outer_q.size() != 2 * k) return "outer_q is not 2k long";
  if (record.outer_p0.size() != 2 * k) return "outer_p0 is not 2k long";

  // The two matrices have mask + 5 rows together, and the row at index mask takes no challenge,
  // which leaves mask + 4.
  const std::vector<B128> rho = challenges(t, "outer_r", mask + 4);
  absorb_vec(t, "outer_w", record.outer_w);
  const uint64_t affine = pub.rows.size();
  const std::vector<B128> r_lin = challenges(t, "outer_r_lin", ceil_log2(affine));
  absorb_vec(t, "outer_q", record.outer_q);
  const std::vector<B128> r_quad = challenges(t, "outer_r_quad", d);
  absorb_vec(t, "outer_p0", record.outer_p0);
  std::vector<uint64_t> positions;
  for (uint64_t i = 0; i < pub.outer_queries; ++i) {
    const auto bytes = t.squeeze("outer_idx");
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[b];
    positions.push_back(v % n);
  }
  // Draws may collide, and the openings hold one column per distinct position in rising order: 7,
  // 2, 7 becomes 2, 7.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

  const auto pad_cols = opened_columns(record.opening0, positions, e, n, pub.pad_root);
  if (!pad_cols) return "pad opening does not reach the pad root";
  const auto aux_cols = opened_columns(record.opening1, positions, 3 * d + 5, n, record.aux_root);
  if (!aux_cols) return "aux opening does not reach the aux root";

  // Weight of affine row x: the product of r_j over the set bits j of x.
  std::vector<B128> w(affine, B128::one());
  // Row 0 has weight one and row 5 has r_0 * r_2.
  for (uint64_t x = 0; x < affine; ++x)
    for (uint64_t j = 0; j < r_lin.size(); ++j)
      if ((x >> j) & 1) w[x] = w[x] * r_lin[j];

  const CantorBasis basis = std::get<CantorBasis>(cantor_basis(64));
  const std::span<const B128> beta(basis.beta);
  // This basis element lies outside the span that indexes the domain, so for k up to n no query
  // point meets the message subspace and y + a below is never zero when inverted.
  const B128 shift = beta[ceil_log2(n)];
  const std::vector<B128> q_w = internal(record.outer_w), q_q = internal(record.outer_q),
                          q_p = internal(record.outer_p0);

  // Lagrange weights on V_k at y: L_a(y) = Z(y) / ((y + a) P), Z the product of (y + b) over
  // V_k, P the product of its nonzero points.
  B128 all_nonzero = B128::one();
  for (uint64_t a = 1; a < k; ++a) all_nonzero = all_nonzero * point(beta, B128::zero(), a);
  const B128 inv_all = inv(all_nonzero);

  for (size_t i = 0; i < positions.size(); ++i) {
    const B128 y = point(beta, shift, positions[i]);
    // Joined column: e pad cells, d cells each of a, b and c, then the masks: one at mask for the
    // interleaved check, two for the linear check, two for the quadratic check.
    std::vector<B128> col = (*pad_cols)[i];
    col.insert(col.end(), (*aux_cols)[i].begin(), (*aux_cols)[i].end());

    B128 interleaved = col[mask];
    // r advances only on weighted rows. With mask = 4, cell 3 takes rho[3] and cell 5 takes
    // rho[4].
    for (uint64_t s = 0, r = 0; s < col.size(); ++s)
      if (s != mask) interleaved += rho[r++] * col[s];
    if (novel_eval(q_w, y) != interleaved) return "interleaved identity fails";

    // v vanishes on the message subspace, so the mask rows it multiplies alter the responses only
    // outside it and leave the two closing checks untouched.
    const B128 v = vanisher_at(y, k);
    B128 z = B128::one();
    for (uint64_t b = 0; b < k; ++b) z = z * (y + point(beta, B128::zero(), b));
    std::vector<B128> lagrange(c);
    // Wires occupy the first c columns only, so the other k - c weights are not needed.
    for (uint64_t a = 0; a < c; ++a)
      lagrange[a] = z * inv_all * inv(y + point(beta, B128::zero(), a));
    B128 linear = col[mask + 1] + v * col[mask + 2];
    for (uint64_t x = 0; x < affine; ++x) {
      for (const OuterAffineTerm& term : pub.rows[x].terms) {
        // This placement must agree with the one used to build the outer matrix, or a term would
        // read another wire's row.
        const uint64_t row =
            (term.wire.aux ? e + d * term.wire.component : 0) + term.wire.index / c;
        linear += w[x] * term.coeff * lagrange[term.wire.index % c] * col.at(row);
      }
    }
    if (novel_eval(q_q, y) != linear) return "linear identity fails";

    B128 quadratic = col[mask + 3] + v * col[mask + 4];
    for (uint64_t j = 0; j < d; ++j)
      quadratic += r_quad[j] * (col[e + j] * col[e + d + j] + col[e + 2 * d + j]);
    if (novel_eval(q_p, y) != quadratic) return "quadratic identity fails";
  }

  B128 sum, claimed;
  // On the subspace each Lagrange weight is one at its own column and zero elsewhere, so the sum
  // picks up each term's wire value once. The linear mask therefore has to sum to zero over the k
  // points.
  for (uint64_t a = 0; a < k; ++a) sum += novel_eval(q_q, point(beta, B128::zero(), a));
  for (uint64_t x = 0; x < affine; ++x) claimed += w[x] * pub.rows[x].constant;
  if (sum != claimed) return "linear response does not sum to the weighted constants";
  // Columns from c on hold filler that obeys no product relation, so only the first c are tested.
  for (uint64_t a = 0; a < c; ++a)
    if (!novel_eval(q_p, point(beta, B128::zero(), a)).is_zero())
      return "quadratic response is nonzero on a wire column";
  return {};
}

}  // namespace zintra::test
