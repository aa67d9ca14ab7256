// LigeroCode: the Reed-Solomon code over GF(2^128) of the committed zero-knowledge
// matrices. Messages are the values of a polynomial of degree below k on the Cantor
// subspace V_k; codewords are its values on the coset beta_log_n + V_n, which shares no point
// with V_k, so a codeword never contains its message values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "field/b128.h"
#include "pcs/cantor_basis.h"
#include "pcs/subspace_table.h"

namespace zintra {

struct LigeroCode {
  uint64_t message_len = 0;  // k = 2^log_k
  uint64_t domain_len = 0;   // n = 2^log_n
  uint32_t log_k = 0;
  uint32_t log_n = 0;
  std::array<B128, CANTOR_BASIS_SLOTS> beta{};  // beta_0..beta_log_n, internal basis
  B128 shift;                                   // beta_log_n, the coset shift
  SubspaceTable message_table;                  // log_k: interpolation on V_k
  SubspaceTable codeword_table;                 // log_n: evaluation on the coset
  SubspaceTable double_table;                   // log_k + 1: transforms of length 2k

  // k and n powers of two with 1 <= log_k < log_n <= 63; "ligero" protocol errors.
  static Result<LigeroCode> create(uint64_t message_len, uint64_t domain_len);
};

// Encodes every row in place: each holds n values whose first k are the message values on
// V_k; afterwards it holds the codeword. Rows run in parallel; after a failure no further
// row starts, and the error of the lowest failing row that ran is returned. With `points`,
// cancellation is polled before each row: once set, the rows left are skipped and, without an
// error, the cancellation error is returned.
Status encode_rows(const LigeroCode& code, std::span<std::vector<B128>> rows,
                   CancelPoints* points = nullptr);
Status encode_rows(const LigeroCode& code, std::span<WipedVector<B128>> rows,
                   CancelPoints* points = nullptr);

// The codeword of a message of at most k values, padded with zeros to k.
Result<std::vector<B128>> encode_weight_row(const LigeroCode& code, std::span<const B128> message);
// The same codeword written into `out` (n values, every one overwritten), serially: callers
// encode many rows at once into reused buffers.
Status encode_weight_row_into(const LigeroCode& code, std::span<const B128> message,
                              std::span<B128> out);

// The first `bound` novel-basis coefficients (canonical basis) of the polynomial whose
// codeword is `response`; every coefficient from `bound` on must be zero ("outer" error
// "response exceeds its degree bound"). `bound` is at most n.
Result<std::vector<B128>> decode_response(const LigeroCode& code, std::span<const B128> response,
                                          uint64_t bound);

}  // namespace zintra
