// ProverError: the error value every fallible operation below the C boundary returns.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zintra {

struct ProverError {
  // Kinds in their fixed order.
  enum class Kind : uint8_t {
    Parameter = 0,
    Trace = 1,
    MerkleLeafIndexOutOfBounds = 2,
    FieldTooLarge = 3,
    VirtualPolynomial = 4,
    Protocol = 5,
    ProgramIdMismatch = 6,
    InvariantViolation = 7,
  };
  enum class ParameterKind : uint8_t {
    SecurityTooLow = 0,
    SupportNotAboveQueries = 1,
    NoMaskedScalars = 2,
    ZeroOuterQueries = 3,
    OuterDomainTooLarge = 4,
  };
  enum class TraceKind : uint8_t {
    InvalidParameters = 0,
    ColumnLengthMismatch = 1,
    ColumnIndexOutOfBounds = 2,
    RowIndexOutOfBounds = 3,
    PointDimensionMismatch = 4,
    ColumnTypeMismatch = 5,
  };
  enum class VirtualPolyKind : uint8_t {
    DomainTooLarge = 0,
    DomainSizeMismatch = 1,
    PointDimensionMismatch = 2,
    CannotFoldLazily = 3,
  };

  Kind kind = Kind::Protocol;
  uint8_t sub = 0;    // ParameterKind, TraceKind or VirtualPolyKind for kinds 0, 1 and 4
  uint64_t a = 0;     // first numeric payload
  uint64_t b = 0;     // second numeric payload
  std::string text;   // component (Protocol), kind name, invariant text, or trace text
  std::string text2;  // message (Protocol), second text of ColumnTypeMismatch
  std::array<uint8_t, 32> digest{};

  // Constructors per kind and sub-kind, payload in table order.
  static ProverError security_too_low(uint64_t estimated, uint64_t required);
  static ProverError support_not_above_queries(uint64_t support, uint64_t queries);
  static ProverError no_masked_scalars();
  static ProverError zero_outer_queries();
  static ProverError outer_domain_too_large(uint64_t length, uint32_t cap_exponent);
  static ProverError trace_invalid_parameters(std::string_view text);
  static ProverError column_length_mismatch(uint64_t expected, uint64_t got);
  static ProverError column_index_out_of_bounds(uint64_t col_idx, uint64_t num_cols);
  static ProverError row_index_out_of_bounds(uint64_t row_idx, uint64_t num_rows);
  static ProverError trace_point_dimension_mismatch(uint64_t expected, uint64_t got);
  static ProverError column_type_mismatch(uint64_t col_idx, std::string_view expected,
                                          std::string_view got);
  static ProverError merkle_leaf_index_out_of_bounds(uint64_t leaf_index, uint64_t num_leaves);
  static ProverError field_too_large(uint64_t field_bytes, uint64_t max_entropy_bytes);
  static ProverError domain_too_large(uint64_t num_vars);
  static ProverError domain_size_mismatch(uint64_t expected, uint64_t got);
  static ProverError virtual_point_dimension_mismatch(uint64_t expected, uint64_t got);
  static ProverError cannot_fold_lazily(std::string_view kind);
  static ProverError protocol(std::string_view component, std::string_view message);
  static ProverError program_id_mismatch(const std::array<uint8_t, 32>& digest);
  static ProverError invariant_violation(std::string_view text);
  // The error every cancellation checkpoint raises.
  static ProverError cancelled();

  // The displayed text.
  std::string message() const;

  bool is_protocol(std::string_view component, std::string_view message) const {
    return kind == Kind::Protocol && text == component && text2 == message;
  }
  bool operator==(const ProverError&) const = default;

  // The error's fixed number from 0 to 13 (see FLAT_KIND below).
  uint8_t flat_kind() const;
};

// Every error has one fixed number from 0 to 13, its flat kind: each Trace sub-kind has a
// number of its own (0-5), every Parameter error is 6 whatever its sub-kind, the kinds after
// Trace follow in their declared order from 8, and 7 names no error. The numbers are fixed:
// the same kind of error gets the same number in every version.
//
//   flat  kind                                      sub-kind
//   0-5   Trace                                     InvalidParameters .. ColumnTypeMismatch
//   6     Parameter                                 any (SecurityTooLow .. OuterDomainTooLarge)
//   7     none
//   8     MerkleLeafIndexOutOfBounds
//   9     FieldTooLarge
//   10    VirtualPolynomial                         any
//   11    Protocol
//   12    ProgramIdMismatch
//   13    InvariantViolation
inline constexpr uint8_t FLAT_TRACE_BASE = 0;
inline constexpr std::array<uint8_t, 8> FLAT_KIND = {
    6,   // Parameter
    0,   // Trace: FLAT_TRACE_BASE + the sub-kind
    8,   // MerkleLeafIndexOutOfBounds
    9,   // FieldTooLarge
    10,  // VirtualPolynomial
    11,  // Protocol
    12,  // ProgramIdMismatch
    13,  // InvariantViolation
};

// Writes the displayed text.
std::ostream& operator<<(std::ostream& os, const ProverError& e);

// The 39-byte cancellation marker: "cancel#" and 32 lower-case hex digits.
inline constexpr std::string_view CANCEL_MARKER = "cancel#5a696e7472612d63616e63656c6c6564";

// True exactly for the protocol error whose component and message are both the marker.
bool is_cancellation(const ProverError& e);

}  // namespace zintra
