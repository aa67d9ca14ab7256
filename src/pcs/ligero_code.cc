/*
 * Extends rows of field values from a small subspace to a larger coset with additive FFTs, and
 * turns a received word back into coefficients. LigeroCode::create validates the lengths and
 * builds the tables and shift that the other functions read, so it comes first. Encoding works in
 * a single buffer: an inverse transform turns the first k values into coefficients, and a forward
 * transform spreads them over all n positions. Decoding inverts the whole coset and rejects a word
 * with a nonzero coefficient at or past the bound.
 */
#include "pcs/ligero_code.h"

#include <atomic>
#include <bit>
#include <optional>

#include "core/parallel.h"
#include "field/basis.h"
#include "field/canonical.h"
#include "pcs/additive_fft.h"

namespace zintra {
namespace {

ProverError ligero_error(std::string_view message) {
  return ProverError::protocol("ligero", message);
}

// Assigns out only on success; on failure the old table stays and the FftError becomes a "ligero"
// error.
Status table_into(SubspaceTable& out, uint32_t log_len) {
  auto table = subspace_elements(log_len);
  if (auto* e = std::get_if<FftError>(&table))
    return ligero_error(e->kind == FftError::Kind::TwiddleAllocation
                            ? "transform twiddle table allocation failed"
                            : "transform size has no Cantor basis");
  out = std::move(std::get<SubspaceTable>(table));
  return {};
}

// Interpolates the message on V_k, pads the coefficients with zeros and evaluates them on
// the coset. Below the parallel transform's length the evaluation skips the layers that
// only copy the k coefficients (the same values).
Status encode_row(const LigeroCode& code, std::span<B128> all) {
  if (all.size() != code.domain_len) return ligero_error("row buffer must be domain_len long");
  if (additive_fft_inverse(code.message_table, all.first(code.message_len), B128{}))
    return ligero_error("message interpolation rejected its length");
  // The sparse transform returns no status, so the table length is tested first; a mismatched
  // table falls through to the full transform, which can report it. The sparse path also leaves
  // the row's tail past k unzeroed, since it takes only the 2^log_k coefficients as input.
  if (all.size() < ADDITIVE_FFT_PARALLEL_MIN && code.codeword_table.log_len == code.log_n) {
    additive_fft_forward_sparse(code.codeword_table, all, code.shift, code.log_k);
    return {};
  }
  std::fill(all.begin() + static_cast<ptrdiff_t>(code.message_len), all.end(), B128{});
  if (additive_fft_forward(code.codeword_table, all, code.shift))
    return ligero_error("codeword evaluation rejected its length");
  return {};
}

// Domains of 2^this many positions or more are decoded on the pool.
constexpr uint32_t PARALLEL_DECODE_LOG = 12;

}  // namespace

Result<LigeroCode> LigeroCode::create(uint64_t message_len, uint64_t domain_len) {
  if (!std::has_single_bit(message_len) || !std::has_single_bit(domain_len))
    return ligero_error("code and domain lengths must be powers of two");
  LigeroCode code;
  code.message_len = message_len;
  code.domain_len = domain_len;
  code.log_k = static_cast<uint32_t>(std::countr_zero(message_len));
  code.log_n = static_cast<uint32_t>(std::countr_zero(domain_len));
  // Both lengths are nonzero here, so the logs are at most 63. A message length of 1 gives log_k =
  // 0 and is refused, as are equal lengths.
  if (code.log_k < 1 || code.log_k >= code.log_n)
    return ligero_error("require 1 <= log_k < log_n <= 63");
  // One element more than the domain's dimension: beta_0 to beta_(log_n - 1) span V_n, and the
  // next one is the shift.
  auto basis = cantor_basis(code.log_n + 1);
  if (std::holds_alternative<CantorChainFailure>(basis))
    return ligero_error("Cantor chain has no next basis element");
  code.beta = std::get<CantorBasis>(basis).beta;
  code.shift = code.beta[code.log_n];
  // s_log_n vanishes exactly on V_n: the shift must not be a root.
  B128 s = to_canonical(code.shift);
  // Each step maps s to s^2 + s, which takes a Cantor basis element to the one before it. With
  // log_n = 2, beta_2 goes to beta_1 and then to beta_0 = 1, which is nonzero, so the shift lies
  // outside V_2.
  for (uint32_t i = 0; i < code.log_n; ++i) s = mul_canonical(s, s) + s;
  if (s.is_zero()) return ligero_error("coset shift landed inside the message subspace");
  ZINTRA_TRY(table_into(code.message_table, code.log_k));
  ZINTRA_TRY(table_into(code.codeword_table, code.log_n));
  ZINTRA_TRY(table_into(code.double_table, code.log_k + 1));
  return code;
}

namespace {

// Rows are overwritten in place, so after an error or a cancellation some hold codewords and
// others still hold their input.
template <class Row>
Status encode_all(const LigeroCode& code, std::span<Row> rows, CancelPoints* points) {
  std::atomic<bool> stop{false};
  // One slot per row: each job writes only its own rows' slots, so no lock is needed.
  std::vector<std::optional<ProverError>> errors(rows.size());
  parallel_for(0, rows.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      if (points != nullptr && points->stop()) return;
      Status s = encode_row(code, rows[i]);
      if (!s.ok()) {
        errors[i] = std::move(s).error();
        stop.store(true, std::memory_order_relaxed);
      }
    }
  });
  // Scanned in row order, so the result does not depend on which failing row finished first, and a
  // row's error takes precedence over a cancellation.
  for (auto& e : errors)
    if (e) return std::move(*e);
  return points != nullptr ? points->status() : Status{};
}

}  // namespace

Status encode_rows(const LigeroCode& code, std::span<std::vector<B128>> rows,
                   CancelPoints* points) {
  return encode_all(code, rows, points);
}

Status encode_rows(const LigeroCode& code, std::span<WipedVector<B128>> rows,
                   CancelPoints* points) {
  return encode_all(code, rows, points);
}

Status encode_weight_row_into(const LigeroCode& code, std::span<const B128> message,
                              std::span<B128> out) {
  if (message.size() > code.message_len)
    return ligero_error("weight message exceeds the code length");
  if (out.size() != code.domain_len) return ligero_error("row buffer must be domain_len long");
  const std::span<B128> coeffs = out.first(code.message_len);
  std::copy(message.begin(), message.end(), coeffs.begin());
  // The padding is done on values, before interpolation: with k = 8 and 5 message values, points 5
  // to 7 are set to zero, and all 8 values then become coefficients.
  std::fill(coeffs.begin() + static_cast<ptrdiff_t>(message.size()), coeffs.end(), B128{});
  if (additive_fft_inverse(code.message_table, coeffs, B128{}))
    return ligero_error("message interpolation rejected its length");
  if (code.codeword_table.log_len != code.log_n)
    return ligero_error("codeword evaluation rejected its length");
  additive_fft_forward_sparse(code.codeword_table, out, code.shift, code.log_k);
  return {};
}

Result<std::vector<B128>> encode_weight_row(const LigeroCode& code, std::span<const B128> message) {
  std::vector<B128> row(code.domain_len);
  ZINTRA_TRY(encode_weight_row_into(code, message, row));
  return row;
}

Result<std::vector<B128>> decode_response(const LigeroCode& code, std::span<const B128> response,
                                          uint64_t bound) {
  if (response.size() != code.domain_len)
    return ligero_error("coefficient extraction needs a domain_len buffer");
  check(bound <= code.domain_len, "decode_response: degree bound above the domain length");
  // Published once within its degree bound; a response past it (rows that are not codewords)
  // is not, so its coefficients are wiped.
  WipedVector<B128> coeffs(response.begin(), response.end());
  // One transform of the whole domain: it takes the pool from the parallel schedule's least
  // length on (the same butterflies as the serial loops).
  if (code.codeword_table.log_len != code.log_n)
    return ligero_error("coset interpolation rejected its length");
  if (code.log_n >= PARALLEL_DECODE_LOG)
    additive_fft_inverse_parallel(code.codeword_table, coeffs, code.shift);
  else
    additive_fft_inverse_serial(code.codeword_table, coeffs, code.shift);
  // With n = 16 and bound = 6, coefficients 6 to 15 must be zero. A bound of n leaves nothing to
  // test, and a bound of 0 accepts only the zero word and returns an empty vector.
  for (size_t i = bound; i < coeffs.size(); ++i)
    if (!coeffs[i].is_zero())
      return ProverError::protocol("outer", "response exceeds its degree bound");
  std::vector<B128> out(bound);
  to_canonical_batch(std::span<const B128>(coeffs).first(bound), out);
  return out;
}

}  // namespace zintra
