#include "reduction/outer_proof.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "core/parallel.h"
#include "core/wiping.h"
#include "field/b128x4.h"
#include "field/basis.h"
#include "pcs/additive_fft.h"
#include "pcs/code_params.h"
#include "reduction/ring_switch.h"

namespace zintra {
namespace {

using RowView = std::span<const B128>;

ProverError ligero_error(std::string_view message) {
  return ProverError::protocol("ligero", message);
}

// Every challenge of a family, canonical as drawn; their consumers map them to the internal basis.
std::vector<B128> draw_all(Transcript::Challenges family) {
  std::vector<B128> out;
  out.reserve(family.remaining());
  while (std::optional<B128> c = family.next()) out.push_back(*c);
  return out;
}

std::vector<B128x4> broadcast_internal(std::span<const B128> canonical) {
  std::vector<B128x4> out(canonical.size());
  for (size_t i = 0; i < canonical.size(); ++i)
    out[i] = B128x4::broadcast(to_internal(canonical[i]));
  return out;
}

// Positions shared by the response and every row of a term list.
size_t common_len(std::span<const B128> r, std::span<const RowView> rows) {
  size_t len = r.size();
  for (const RowView& row : rows) len = std::min(len, row.size());
  return len;
}

// Terms (rows) are summed BATCH at a time: within a batch the lane kernels add the unreduced
// products and reduce once, and a batch reads only BATCH rows at once, so each row streams in
// order. Sums in GF(2^128) do not depend on their order.
constexpr size_t BATCH = 16;

// Weight rows a worker evaluates and multiplies in at once.
constexpr size_t LINEAR_GROUP = 4;

// Four-position blocks of up to BATCH rows, copied a chunk at a time into aligned scratch for
// the lane kernels. The cells are witness data: the scratch is wiped.
class BlockGather {
 public:
  static constexpr size_t CHUNK = 16;  // blocks per load: 64 positions, 1 KiB of each row

  BlockGather() : cells_(BATCH * CHUNK) {}

  // Loads blocks first .. first + count - 1 (count <= CHUNK) of every row (at most BATCH).
  void load(std::span<const RowView> rows, size_t first, size_t count) {
    rows_ = rows.size();
    for (size_t t = 0; t < rows_; ++t) {
      const B128* src = rows[t].data() + 4 * first;
      for (size_t b = 0; b < count; ++b) {
        B128x4& dst = cells_[b * rows_ + t];
        for (size_t j = 0; j < 4; ++j) dst.lane[j] = src[4 * b + j];
      }
    }
  }
  // Block `b` of the last load: one entry per row.
  B128x4* block(size_t b) { return cells_.data() + b * rows_; }

 private:
  size_t rows_ = 0;
  WipedVector<B128x4> cells_;
};

// Calls f(lo, hi) for the batches of `terms` terms, and f(first, count) for the chunks of
// blocks lo .. hi - 1.
template <class F>
void for_each_batch(size_t terms, F&& f) {
  for (size_t lo = 0; lo < terms; lo += BATCH) f(lo, std::min(terms, lo + BATCH));
}
template <class F>
void for_each_chunk(size_t lo, size_t hi, F&& f) {
  for (size_t first = lo; first < hi; first += BlockGather::CHUNK)
    f(first, std::min(BlockGather::CHUNK, hi - first));
}

// Positions are independent: blocks run on the pool, JOB_BLOCKS (256 positions) per job, each
// job with its own scratch; every position sums its terms in the same order on any pool.
constexpr size_t JOB_BLOCKS = 64;

void add_lanes(std::span<B128> r, size_t block, const B128x4& sum) {
  for (size_t j = 0; j < 4; ++j) r[4 * block + j] += sum.lane[j];
}

// r[i] += sum over t of coeffs[t] * rows[t][i], for i below the shorter of r and rows[t]. A
// job that `points` stops is skipped.
void add_scaled_rows(std::span<B128> r, std::span<const RowView> rows,
                     std::span<const B128x4> coeffs, CancelPoints* points) {
  const size_t blocks = common_len(r, rows) / 4;
  parallel_for(0, blocks, JOB_BLOCKS, [&](size_t lo, size_t hi) {
    if (points != nullptr && points->stop()) return;
    BlockGather cells;
    for_each_batch(rows.size(), [&](size_t t0, size_t t1) {
      const std::span<const RowView> batch = rows.subspan(t0, t1 - t0);
      for_each_chunk(lo, hi, [&](size_t first, size_t count) {
        cells.load(batch, first, count);
        for (size_t b = 0; b < count; ++b)
          add_lanes(r, first + b, dot4_n(coeffs.data() + t0, cells.block(b), batch.size()));
      });
    });
  });
  for (size_t t = 0; t < rows.size(); ++t) {
    const size_t end = std::min(r.size(), rows[t].size());
    for (size_t i = 4 * blocks; i < end; ++i) r[i] += coeffs[t].lane[0] * rows[t][i];
  }
}

// r[i] += sum over t of a[t][i] * b[t][i] for i below 4 * blocks, serially.
void add_row_products(std::span<B128> r, std::span<const RowView> a, std::span<const RowView> b,
                      size_t blocks, BlockGather& ca, BlockGather& cb) {
  for_each_batch(a.size(), [&](size_t t0, size_t t1) {
    const std::span<const RowView> ba = a.subspan(t0, t1 - t0), bb = b.subspan(t0, t1 - t0);
    for_each_chunk(0, blocks, [&](size_t first, size_t count) {
      ca.load(ba, first, count);
      cb.load(bb, first, count);
      for (size_t k = 0; k < count; ++k)
        add_lanes(r, first + k, dot4_n(ca.block(k), cb.block(k), ba.size()));
    });
  });
}

// r[i] += sum over t of coeffs[t] * (x[t][i] * y[t][i] + z[t][i]) over every position of r;
// the rows hold at least r.size() cells.
void add_hadamard_rows(std::span<B128> r, std::span<const RowView> x, std::span<const RowView> y,
                       std::span<const RowView> z, std::span<const B128x4> coeffs) {
  const size_t blocks = r.size() / 4;
  parallel_for(0, blocks, JOB_BLOCKS, [&](size_t lo, size_t hi) {
    BlockGather cx, cy, cz;
    for_each_batch(x.size(), [&](size_t t0, size_t t1) {
      const size_t n = t1 - t0;
      for_each_chunk(lo, hi, [&](size_t first, size_t count) {
        cx.load(x.subspan(t0, n), first, count);
        cy.load(y.subspan(t0, n), first, count);
        cz.load(z.subspan(t0, n), first, count);
        for (size_t k = 0; k < count; ++k) {
          B128x4* p = cx.block(k);
          const B128x4* c = cz.block(k);
          mul4_n(p, p, cy.block(k), n);
          for (size_t t = 0; t < n; ++t) p[t] += c[t];
          add_lanes(r, first + k, dot4_n(coeffs.data() + t0, p, n));
        }
      });
    });
  });
  for (size_t t = 0; t < x.size(); ++t) {
    for (size_t i = 4 * blocks; i < r.size(); ++i)
      r[i] += coeffs[t].lane[0] * (x[t][i] * y[t][i] + z[t][i]);
  }
}

// The proof form of an opening. The cells are published, so their canonical form may be read
// through tables indexed by their bytes: 16 lookups per cell instead of the 128 masked rows of
// to_canonical. Columns are converted on the worker pool, with a poll of `points` before each
// job (a stopped opening is incomplete and dropped).
OracleOpening prepare_opening(const OracleColumnOpening& opening, const RingSubsetTables& canonical,
                              CancelPoints& points) {
  OracleOpening out;
  std::vector<size_t> offsets;
  offsets.reserve(opening.columns.size());
  size_t cells = 0;
  for (const OpenedColumn& column : opening.columns) {
    out.indices.push_back(static_cast<uint32_t>(column.index));
    offsets.push_back(cells);
    cells += column.cells.size();
  }
  out.cells.resize(cells);
  parallel_for(0, opening.columns.size(), 8, [&](size_t lo, size_t hi) {
    if (points.stop()) return;
    for (size_t c = lo; c < hi; ++c) {
      B128* dst = out.cells.data() + offsets[c];
      for (const B128 v : opening.columns[c].cells) {
        B128 acc;
        for (size_t k = 0; k < 8; ++k)
          acc +=
              canonical[k][(v.lo >> (8 * k)) & 0xff] + canonical[8 + k][(v.hi >> (8 * k)) & 0xff];
        *dst++ = acc;
      }
    }
  });
  out.siblings = opening.proof.siblings;
  return out;
}

// The coefficients, canonical, of the polynomial of degree below 2k that takes the values
// `half` on the first 2k positions of the codeword domain (the coset shift + V_2k). Until the
// response is complete its buffer holds mask rows: wiped storage.
Result<std::vector<B128>> decode_from_half(const LigeroCode& code, WipedVector<B128> half) {
  if (additive_fft_inverse(code.double_table, half, code.shift))
    return ligero_error("response interpolation rejected its length");
  std::vector<B128> out(half.size());
  to_canonical_batch(half, out);
  return out;
}

// The first `len` positions of stack row `mask_row` plus row `vanisher_row` times v: the
// responses of degree below 2k read no further.
Result<WipedVector<B128>> masked_prefix(const OracleStack& stack, std::span<const B128> v,
                                        uint64_t mask_row, uint64_t vanisher_row, size_t len) {
  if (mask_row >= stack.height() || vanisher_row >= stack.height() || v.size() != stack.row_len())
    return ligero_error("product mask rows or vanisher do not fit the stack");
  ZINTRA_TRY_ASSIGN(const RowView mask, stack.row(mask_row));
  ZINTRA_TRY_ASSIGN(const RowView vanisher, stack.row(vanisher_row));
  WipedVector<B128> out(mask.begin(),
                        mask.begin() + static_cast<ptrdiff_t>(std::min(len, mask.size())));
  const size_t n = std::min(out.size(), vanisher.size());
  for (size_t p = 0; p < n; ++p) out[p] += vanisher[p] * v[p];
  return out;
}

// The first 2k values of the codeword of a weight row (below k values), into `out` (2k long).
Status encode_weight_row_half(const LigeroCode& code, std::span<const B128> message,
                              std::span<B128> out) {
  if (message.size() > code.message_len)
    return ligero_error("weight message exceeds the code length");
  const std::span<B128> coeffs = out.first(code.message_len);
  std::copy(message.begin(), message.end(), coeffs.begin());
  std::fill(coeffs.begin() + static_cast<ptrdiff_t>(message.size()), out.end(), B128{});
  if (additive_fft_inverse(code.message_table, coeffs, B128{}))
    return ligero_error("message interpolation rejected its length");
  if (additive_fft_forward(code.double_table, out, code.shift))
    return ligero_error("codeword evaluation rejected its length");
  return {};
}

}  // namespace

Result<std::vector<B128>> outer_vanisher(const LigeroCode& code) {
  const uint64_t n = code.domain_len;
  const uint64_t k = code.message_len;
  std::vector<B128> v(n, B128::zero());
  v[k] = B128::one();
  if (additive_fft_forward(code.codeword_table, v, code.shift))
    return ligero_error("vanisher evaluation rejected its length");
  // X_k has degree k < 2k and is zero on V_k: check both on the values just computed.
  std::vector<B128> u = v;
  if (additive_fft_inverse(code.codeword_table, u, code.shift))
    return ligero_error("response interpolation rejected its length");
  bool vanishes = std::all_of(u.begin() + static_cast<ptrdiff_t>(2 * k), u.end(),
                              [](B128 x) { return x.is_zero(); });
  const std::span<B128> p = std::span<B128>(u).first(2 * k);
  if (additive_fft_forward(code.double_table, p, B128::zero()))
    return ligero_error("product evaluation rejected its length");
  vanishes = vanishes && std::all_of(p.begin(), p.begin() + static_cast<ptrdiff_t>(k),
                                     [](B128 x) { return x.is_zero(); });
  if (!vanishes) return ligero_error("novel basis element k does not vanish on the message domain");
  return v;
}

Result<std::vector<B128>> interleaved_response(const OracleStack& stack,
                                               std::span<const B128> challenges, uint64_t mask_row,
                                               const LigeroCode& code, CancelPoints* points) {
  const uint64_t height = stack.height();
  if (mask_row >= height || height != challenges.size() + 1)
    return ligero_error("interleaved response needs one coefficient per non-mask row");
  ZINTRA_TRY_ASSIGN(const RowView mask, stack.row(mask_row));
  std::vector<RowView> rows;
  rows.reserve(challenges.size());
  for (uint64_t s = 0; s < height; ++s) {
    if (s == mask_row) continue;
    ZINTRA_TRY_ASSIGN(const RowView row, stack.row(s));
    rows.push_back(row);
  }
  WipedVector<B128> r(mask.begin(), mask.end());  // the mask row until every row is added
  add_scaled_rows(r, rows, broadcast_internal(challenges), points);
  if (points != nullptr) ZINTRA_TRY(points->status());
  return decode_response(code, r, code.message_len);
}

Result<WeightedRows> build_linear_batch(const OuterMatrixShape& shape,
                                        const OuterStatementRows& statement, uint64_t aux_count,
                                        std::span<const B128> challenges) {
  if (shape.row_capacity == 0)
    return ProverError::protocol("outer", "message length must be positive");
  ZINTRA_TRY_ASSIGN(const uint64_t rows, statement.count_affine_rows(aux_count));
  if (challenges.size() != log2_next_pow2(rows))
    return ProverError::protocol("outer", "linear batch takes ceil(log2(affine rows)) challenges");
  std::vector<B128> w(rows, B128::zero());
  if (rows > 0) w[0] = B128::one();
  for (size_t j = 0; j < challenges.size(); ++j) {
    const B128 r = to_internal(challenges[j]);
    const uint64_t half = uint64_t{1} << j;
    for (uint64_t i = 0; i < std::min(half, rows - half); ++i) w[half + i] = w[i] * r;
  }
  return statement.build_outer_rows(shape, w);
}

Result<std::vector<std::vector<B128>>> encode_weight_rows(const LigeroCode& code,
                                                          std::span<const std::vector<B128>> rows) {
  std::vector<std::vector<B128>> out(rows.size());
  std::vector<std::optional<ProverError>> errors(rows.size());
  std::atomic<bool> stop{false};
  parallel_for(0, rows.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      Result<std::vector<B128>> codeword = encode_weight_row(code, rows[i]);
      if (codeword.ok()) {
        out[i] = std::move(codeword).value();
      } else {
        errors[i] = std::move(codeword).error();
        stop.store(true, std::memory_order_relaxed);
      }
    }
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  return out;
}

Result<std::vector<B128>> linear_response(const OracleStack& stack, const WeightedRows& weights,
                                          std::span<const B128> v, uint64_t mask_row,
                                          const LigeroCode& code, CancelPoints* points) {
  const std::span<const uint64_t> row_ids = weights.row_ids;
  const bool fits =
      weights.rows.size() == row_ids.size() &&
      std::all_of(row_ids.begin(), row_ids.end(), [&](uint64_t t) { return t < stack.height(); });
  if (!fits) return ligero_error("linear response needs one weight row per used row");
  // Every term is a product of two polynomials of degree below k, so the response has degree
  // below 2k and its values on the first 2k positions (a coset of V_2k) determine it: the
  // weight rows and the masking rows are read there only. The stack's rows were checked to be
  // codewords by the interleaved response.
  const size_t half = 2 * code.message_len;
  ZINTRA_TRY_ASSIGN(WipedVector<B128> r, masked_prefix(stack, v, mask_row + 1, mask_row + 2, half));
  if (stack.row_len() != code.domain_len)
    return ligero_error("coefficient extraction needs a domain_len buffer");
  check(half <= stack.row_len(), "linear_response: the code's rate is above one half");
  std::vector<RowView> rows;
  rows.reserve(row_ids.size());
  for (uint64_t t : row_ids) {
    ZINTRA_TRY_ASSIGN(const RowView row, stack.row(t));
    check(row.size() >= code.domain_len, "linear_response: a weighted row is shorter than the stack");
    rows.push_back(row);
  }
  const size_t blocks = half / 4;  // k is a power of two of at least 2

  // Each worker evaluates a group of weight rows into its own buffers and multiplies them
  // into its own sum; the sums are added at the end (in GF(2^128) the result does not depend
  // on how the rows were shared out). The sums hold witness products and are wiped.
  struct WorkerSums {
    std::array<std::vector<B128>, LINEAR_GROUP> codewords;
    WipedVector<B128> sum;
    BlockGather ca, cb;
  };
  std::vector<std::unique_ptr<WorkerSums>> workers(pool_threads());
  // Groups shrink until every worker has about two: a few dozen weight rows still spread over
  // a wide pool.
  const size_t per_group =
      std::clamp<size_t>(rows.size() / (2 * workers.size()), size_t{1}, LINEAR_GROUP);
  const size_t groups = (rows.size() + per_group - 1) / per_group;
  std::vector<std::optional<ProverError>> errors(groups);
  std::atomic<bool> stop{false};
  parallel_for(0, groups, 1, [&](size_t g_lo, size_t g_hi) {
    check(worker_index() < workers.size(), "linear_response: worker outside the caller's pool");
    std::unique_ptr<WorkerSums>& mine = workers[worker_index()];
    if (!mine) {
      mine = std::make_unique<WorkerSums>();
      for (auto& c : mine->codewords) c.resize(half);
      mine->sum.assign(half, B128::zero());
    }
    for (size_t g = g_lo; g < g_hi; ++g) {
      if (stop.load(std::memory_order_relaxed)) return;
      if (points != nullptr && points->stop()) return;
      const size_t lo = g * per_group, n = std::min(per_group, rows.size() - lo);
      std::array<RowView, LINEAR_GROUP> group;
      for (size_t i = 0; i < n; ++i) {
        Status s = encode_weight_row_half(code, weights.rows[lo + i], mine->codewords[i]);
        if (!s.ok()) {
          errors[g] = std::move(s).error();
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        group[i] = mine->codewords[i];
      }
      add_row_products(mine->sum, std::span<const RowView>(group).first(n),
                       std::span<const RowView>(rows).subspan(lo, n), blocks, mine->ca, mine->cb);
    }
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  if (points != nullptr) ZINTRA_TRY(points->status());
  for (const auto& w : workers)
    if (w)
      for (size_t i = 0; i < r.size(); ++i) r[i] += w->sum[i];
  return decode_from_half(code, std::move(r));
}

Result<std::vector<B128>> quadratic_response(const OracleStack& stack,
                                             std::span<const std::array<uint64_t, 3>> triples,
                                             std::span<const B128> challenges,
                                             std::span<const B128> v, uint64_t mask_row,
                                             const LigeroCode& code) {
  if (challenges.size() != triples.size())
    return ligero_error("quadratic response needs one challenge per Hadamard row");
  for (const auto& triple : triples)
    for (uint64_t s : triple)
      if (s >= stack.height()) return ligero_error("Hadamard row index out of range");
  // a * b + c over rows of degree below k has degree below 2k: the first 2k positions
  // determine it, as in the linear response.
  const size_t half = 2 * code.message_len;
  ZINTRA_TRY_ASSIGN(WipedVector<B128> r, masked_prefix(stack, v, mask_row + 3, mask_row + 4, half));
  std::array<std::vector<RowView>, 3> rows;
  for (const auto& triple : triples) {
    for (size_t m = 0; m < 3; ++m) {
      ZINTRA_TRY_ASSIGN(const RowView row, stack.row(triple[m]));
      check(row.size() >= stack.row_len(),
            "quadratic_response: a Hadamard row is shorter than the stack");
      rows[m].push_back(row);
    }
  }
  check(half <= stack.row_len(), "quadratic_response: the code's rate is above one half");
  add_hadamard_rows(r, rows[0], rows[1], rows[2], broadcast_internal(challenges));
  return decode_from_half(code, std::move(r));
}

Result<std::vector<OracleColumnOpening>> open_oracle_stack(
    std::span<const LigeroOracle* const> oracles, std::span<const uint64_t> positions) {
  // The oracles are opened side by side; errors are returned in oracle order.
  std::vector<std::optional<Result<OracleColumnOpening>>> opened(oracles.size());
  parallel_for(0, oracles.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) opened[i].emplace(open_oracle(*oracles[i], positions));
  });
  std::vector<OracleColumnOpening> out;
  out.reserve(oracles.size());
  for (std::optional<Result<OracleColumnOpening>>& o : opened) {
    if (!o->ok()) return std::move(*o).error();
    out.push_back(std::move(*o).value());
  }
  return out;
}

Result<OuterRecord> prove_outer(const PadCommitment& pad, Transcript& transcript,
                                const OuterStatementRows& statement, const LigeroOracle& pad_oracle,
                                const LigeroOracle& aux_oracle, CancelFlag cancel) {
  const std::array<const LigeroOracle*, 2> oracles{&pad_oracle, &aux_oracle};
  ZINTRA_TRY(OracleStack::create({oracles.begin(), oracles.end()}));
  ZINTRA_TRY_ASSIGN(const std::vector<B128> v, outer_vanisher(pad.code));
  return prove_outer(pad, transcript, statement, pad_oracle, aux_oracle, v, cancel);
}

Result<OuterRecord> prove_outer(const PadCommitment& pad, Transcript& transcript,
                                const OuterStatementRows& statement, const LigeroOracle& pad_oracle,
                                const LigeroOracle& aux_oracle, std::span<const B128> v,
                                CancelFlag cancel) {
  const LigeroCode& code = pad.code;
  const uint64_t e = pad.matrix_shape.entry_rows;
  const uint64_t d = pad.matrix_shape.aux_rows;
  const uint64_t mask_row = e + 3 * d;
  const std::array<const LigeroOracle*, 2> oracles{&pad_oracle, &aux_oracle};
  ZINTRA_TRY_ASSIGN(const OracleStack stack, OracleStack::create({oracles.begin(), oracles.end()}));
  OuterRecord out;

  // Besides the polls between the tests, the steps that read every stacked row (the rows'
  // number and length grow with the pad and the outer queries) poll as they go: the
  // interleaved and linear responses and the forming of the openings.
  CancelPoints points(cancel);
  const std::vector<B128> rho = draw_all(outer_r_challenges(transcript, mask_row + 4));
  ZINTRA_TRY_ASSIGN(out.outer_w, interleaved_response(stack, rho, mask_row, code, &points));
  transcript.absorb_element_vec("outer_w", out.outer_w);
  if (cancel_requested(cancel)) return ProverError::cancelled();

  ZINTRA_TRY_ASSIGN(const uint64_t rows, statement.count_affine_rows(pad.aux_count));
  const std::vector<B128> r_lin =
      draw_all(outer_r_lin_challenges(transcript, log2_next_pow2(rows)));
  ZINTRA_TRY_ASSIGN(const WeightedRows batch,
                    build_linear_batch(pad.matrix_shape, statement, pad.aux_count, r_lin));
  ZINTRA_TRY_ASSIGN(out.outer_q, linear_response(stack, batch, v, mask_row, code, &points));
  transcript.absorb_element_vec("outer_q", out.outer_q);
  if (cancel_requested(cancel)) return ProverError::cancelled();

  const std::vector<std::array<uint64_t, 3>> triples = stack_index_triples(e, d);
  const std::vector<B128> r_quad = draw_all(outer_r_quad_challenges(transcript, d));
  ZINTRA_TRY_ASSIGN(out.outer_p0, quadratic_response(stack, triples, r_quad, v, mask_row, code));
  transcript.absorb_element_vec("outer_p0", out.outer_p0);
  if (cancel_requested(cancel)) return ProverError::cancelled();

  const std::vector<uint64_t> positions =
      sample_outer_indices(transcript, code.domain_len, pad.code_shape.outer_queries);
  ZINTRA_TRY_ASSIGN(const std::vector<OracleColumnOpening> openings,
                    open_oracle_stack(oracles, positions));
  out.aux_root = aux_oracle.root();
  const RingSubsetTables canonical = ring_subset_tables(INTERNAL_TO_CANONICAL);
  // The openings hold outer_queries columns of every stacked row: polled as they are formed.
  join([&] { out.opening0 = prepare_opening(openings[0], canonical, points); },
       [&] { out.opening1 = prepare_opening(openings[1], canonical, points); });
  ZINTRA_TRY(points.status());
  return out;
}

}  // namespace zintra
