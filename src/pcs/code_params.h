// Shapes of the two Reed–Solomon codes of a proof and the soundness estimates that refuse
// weak configurations. Everything here is a pure function of the code parameters and a few
// counts.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace zintra {

// The proof parameters the codes are shaped by (the statement's Config provides them).
struct CodeParams {
  uint64_t num_queries = 0;
  uint64_t ldt_support_size = 0;
  uint64_t min_security_bits = 0;  // 0: no minimum
  uint64_t outer_queries = 0;
  // A zero-knowledge proof opens the pooled code only where its support symbols hide the data.
  bool zero_knowledge = false;
};

// The pool's code grid (from PoolPlan::grid_shape).
struct PoolGridShape {
  uint64_t message_rows = 0;     // n = 2^b, the message length of every pooled segment
  uint64_t stack_factor = 0;     // codeword segments stacked by the tallest table
  uint64_t batched_columns = 0;  // pooled columns plus ring columns, less one
};

// The largest query counts a configuration may ask for. Each pooled-code query gives at most
// log2(4/3) = 0.415 bits (the rate-1/4 grid, whose support doubles the message), and the
// estimate never passes 127 bits (its field term), so 306 queries reach any estimate the code
// can give; the bound leaves room for the rate-1/2 grid, whose queries give fewer bits. Each
// outer query gives log2(16/9) = 0.830 bits and the outer estimate peaks at 116 bits with 140
// queries (more queries widen the domain and lower its field term). Every query opens a row of
// each committed pool, and the outer queries size the outer code: its message holds
// outer_queries + 1 filler values per row, so the outer proof's work and memory grow with them.
inline constexpr uint64_t MAX_NUM_QUERIES = 1024;
inline constexpr uint64_t MAX_OUTER_QUERIES = 256;

// Support size and codeword length of the pooled code for one message length.
struct CodeShape {
  uint64_t support_size = 0;
  uint64_t codeword_len = 0;
  bool operator==(const CodeShape&) const = default;
};

// Codeword length and message length of the pooled code.
struct CodewordLength {
  uint64_t codeword_len = 0;
  uint64_t message_len = 0;
  bool operator==(const CodewordLength&) const = default;
};

struct OuterCodeShape {
  uint64_t row_capacity = 0;  // k - outer_queries - 1
  uint64_t message_len = 0;   // k
  uint64_t domain_len = 0;    // 16 k
  uint64_t outer_queries = 0;
  bool operator==(const OuterCodeShape&) const = default;
};

struct OuterMatrixShape {
  uint64_t row_capacity = 0;
  uint64_t entry_rows = 0;
  uint64_t aux_rows = 0;
  uint64_t domain_len = 0;
  bool operator==(const OuterMatrixShape&) const = default;
};

// log2(num / den) for 1 <= num / den <= 2 as a fixed-point value with 32 fraction bits,
// truncated (never above the true logarithm). Other ratios abort.
uint64_t log2_q32(unsigned __int128 num, unsigned __int128 den);

// ceil(log2 a), 0 for a <= 1; a above 2^63 aborts.
uint32_t log2_next_pow2(uint64_t a);

// Bits of soundness of q queries against a code of message length m and codeword length n:
// floor(q * -log2((1 + m/n) / 2)), 0 when m >= n.
uint64_t query_security_bits(uint64_t queries, uint64_t m, uint64_t n);

CodeShape choose_code_shape(const CodeParams& params, uint64_t message_len);
CodewordLength codeword_length(const CodeParams& params, uint64_t message_len);

uint64_t field_soundness_bits(const CodeParams& params, uint64_t field_bits,
                              const PoolGridShape& grid);
uint64_t ldt_security_bits(const CodeParams& params, uint64_t field_bits,
                           const PoolGridShape& grid);

// Refuses query counts above their maximum: num_queries always, outer_queries when zero
// knowledge uses them. Planning calls it before any table is encoded.
Status check_query_counts(const CodeParams& params);

Status check_ldt_security(const CodeParams& params, uint64_t field_bits, const PoolGridShape& grid);
// `total` is the number of LogUp h entries, which may pass 2^64.
Status check_field_security(const CodeParams& params, uint64_t field_bits,
                            unsigned __int128 total);

Result<OuterCodeShape> outer_code_shape(const CodeParams& params, uint64_t pad_entries,
                                        uint64_t aux_count, uint64_t field_bits);
Result<OuterMatrixShape> outer_matrix_shape(const OuterCodeShape& code, uint64_t pad_entries,
                                            uint64_t aux_count);

}  // namespace zintra
