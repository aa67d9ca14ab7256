#include "pcs/code_params.h"

#include <algorithm>

#include "core/abort.h"

namespace zintra {
namespace {

using u128 = unsigned __int128;

// The rate-1/2 grid is taken only when its queries alone reach this many bits, whatever the
// configured minimum.
constexpr uint64_t RATE_HALF_QUERY_BITS = 100;

// The outer code's domain never exceeds 2^OUTER_DOMAIN_CAP_LOG.
constexpr uint32_t OUTER_DOMAIN_CAP_LOG = 24;

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

uint64_t log2_q32(u128 num, u128 den) {
  check(den != 0 && num >= den && num <= 2 * den && (num >> 68) == 0,
        "log2_q32 ratio outside [1, 2]");
  // x holds the ratio with 60 fraction bits; squaring doubles the logarithm, and a square of 2
  // or more shifts out one integer bit, which is the next fraction bit of the result.
  u128 x = (num << 60) / den;
  uint64_t bits = 0;
  for (int i = 31; i >= 0; --i) {
    const u128 y = x * x;
    if (y >= (u128{1} << 121)) {
      bits |= uint64_t{1} << i;
      x = y >> 61;
    } else {
      x = y >> 60;
    }
  }
  return bits;
}

uint32_t log2_next_pow2(uint64_t a) {
  if (a <= 1) return 0;
  check(a <= (uint64_t{1} << 63), "log2_next_pow2 argument above 2^63");
  return 64 - static_cast<uint32_t>(__builtin_clzll(a - 1));
}

uint64_t query_security_bits(uint64_t queries, uint64_t m, uint64_t n) {
  if (m >= n) return 0;
  const uint64_t l = log2_q32(u128{n} * 2, u128{n} + m);
  // l < 2^32, so the product of a 64-bit query count needs 96 bits; the quotient is <= queries.
  return static_cast<uint64_t>((u128{queries} * l) >> 32);
}

CodeShape choose_code_shape(const CodeParams& params, uint64_t message_len) {
  const uint64_t n = message_len;
  const uint64_t s = params.ldt_support_size;
  check(n <= UINT64_MAX / 4, "pooled message length overflows the codeword length");
  if (s < n && query_security_bits(params.num_queries, n + s, 2 * n) >= RATE_HALF_QUERY_BITS) {
    return {s, 2 * n};
  }
  return {n, 4 * n};
}

CodewordLength codeword_length(const CodeParams& params, uint64_t message_len) {
  return {choose_code_shape(params, message_len).codeword_len, message_len};
}

uint64_t field_soundness_bits(const CodeParams& params, uint64_t field_bits,
                              const PoolGridShape& grid) {
  const uint64_t n_code = choose_code_shape(params, grid.message_rows).codeword_len;
  const uint64_t t = log2_next_pow2(grid.stack_factor);
  const uint64_t h = grid.batched_columns;
  uint64_t l = t;
  if (h > 0) l = h - 1 > UINT64_MAX - t ? UINT64_MAX : h - 1 + t;
  return saturating_sub(saturating_sub(field_bits, log2_next_pow2(n_code)), log2_next_pow2(l));
}

uint64_t ldt_security_bits(const CodeParams& params, uint64_t field_bits,
                           const PoolGridShape& grid) {
  const uint64_t n = grid.message_rows;
  const CodeShape shape = choose_code_shape(params, n);
  const uint64_t query_bits =
      query_security_bits(params.num_queries, n + shape.support_size, shape.codeword_len);
  return std::min(query_bits, field_soundness_bits(params, field_bits, grid));
}

Status check_query_counts(const CodeParams& params) {
  static_assert(MAX_NUM_QUERIES == 1024 && MAX_OUTER_QUERIES == 256, "the messages name them");
  if (params.num_queries > MAX_NUM_QUERIES)
    return ProverError::protocol("ligero", "num_queries exceeds 1024");
  if (params.zero_knowledge && params.outer_queries > MAX_OUTER_QUERIES)
    return ProverError::protocol("outer", "outer_queries exceeds 256");
  return {};
}

Status check_ldt_security(const CodeParams& params, uint64_t field_bits,
                          const PoolGridShape& grid) {
  const CodeShape shape = choose_code_shape(params, grid.message_rows);
  const uint64_t support = shape.support_size;
  // Only the support coefficients of a segment's codeword are random: as many distinct
  // openings as support symbols would publish linear functionals of the data, so a
  // zero-knowledge proof needs more support than queries whatever the minimum.
  const bool check_support = params.min_security_bits != 0 || params.zero_knowledge;
  if (check_support && params.num_queries >= support) {
    return ProverError::support_not_above_queries(support, params.num_queries);
  }
  // Queries draw positions of the codeword: more than it has open nothing new, and drawing an
  // unbounded count would only exhaust memory and time.
  if (params.num_queries > shape.codeword_len) {
    return ProverError::protocol("ligero", "num_queries exceeds the codeword length");
  }
  const uint64_t estimated = ldt_security_bits(params, field_bits, grid);
  if (estimated < params.min_security_bits) {
    return ProverError::security_too_low(estimated, params.min_security_bits);
  }
  return {};
}

Status check_field_security(const CodeParams& params, uint64_t field_bits, u128 total) {
  if (params.min_security_bits == 0) return {};
  // ceil(log2 total) in 128 bits.
  uint64_t log = 0;
  while (log < 128 && (u128{1} << log) < total) ++log;
  const uint64_t bits = saturating_sub(field_bits, log);
  if (bits < params.min_security_bits) {
    return ProverError::security_too_low(bits, params.min_security_bits);
  }
  return {};
}

Result<OuterCodeShape> outer_code_shape(const CodeParams& params, uint64_t pad_entries,
                                        uint64_t aux_count, uint64_t field_bits) {
  if (pad_entries == 0) return ProverError::no_masked_scalars();
  const uint64_t q = params.outer_queries;
  if (q == 0) return ProverError::zero_outer_queries();
  // Counted in 128 bits so that no count near 2^64 wraps into an acceptable length.
  const u128 w = std::max<u128>((u128{aux_count} * 3 + 31) / 32, 1);
  const u128 len = w + q + 1;
  if (len >= (u128{1} << 60)) {
    const uint64_t shown = len > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(len);
    return ProverError::outer_domain_too_large(shown, OUTER_DOMAIN_CAP_LOG);
  }
  const uint64_t k = uint64_t{1} << log2_next_pow2(static_cast<uint64_t>(len));
  const uint64_t domain = 16 * k;
  if (domain > (uint64_t{1} << OUTER_DOMAIN_CAP_LOG)) {
    return ProverError::outer_domain_too_large(static_cast<uint64_t>(len), OUTER_DOMAIN_CAP_LOG);
  }
  if (params.min_security_bits != 0) {
    const uint64_t bits = std::min(query_security_bits(q, 2 * k, domain),
                                   saturating_sub(field_bits, log2_next_pow2(domain)));
    if (bits < params.min_security_bits) {
      return ProverError::security_too_low(bits, params.min_security_bits);
    }
  }
  return OuterCodeShape{k - q - 1, k, domain, q};
}

Result<OuterMatrixShape> outer_matrix_shape(const OuterCodeShape& code, uint64_t pad_entries,
                                            uint64_t aux_count) {
  const uint64_t c = code.row_capacity;
  if (c == 0) return ProverError::protocol("outer", "message length must be positive");
  return OuterMatrixShape{c, ceil_div(pad_entries, c),
                          std::max<uint64_t>(1, ceil_div(aux_count, c)), code.domain_len};
}

}  // namespace zintra
