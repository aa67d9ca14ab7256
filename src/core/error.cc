/*
 * Builds the prover's errors and renders them as text. The factories go through make, which fills
 * general slots: a kind, a sub code, two numbers and two strings. message() later picks a sentence
 * by kind and sub code and reads the same slots back, so a factory and its case must agree on what
 * each slot holds. cancelled() and is_cancellation are a pair in the same way, joined by one
 * marker text.
 */
#include "core/error.h"

#include <ostream>

namespace zintra {
namespace {

using K = ProverError::Kind;

// `sub` carries information only for Parameter, Trace and VirtualPolynomial; factories of the
// other kinds pass 0. Slots a factory does not name stay 0 or empty.
ProverError make(K kind, uint8_t sub, uint64_t a = 0, uint64_t b = 0, std::string_view t = {},
                 std::string_view t2 = {}) {
  ProverError e;
  e.kind = kind;
  e.sub = sub;
  e.a = a;
  e.b = b;
  e.text = std::string(t);
  e.text2 = std::string(t2);
  return e;
}

// A sub code is only a number once stored. message() casts it back to the enum that belongs to the
// error's kind, so a code must be paired with the kind of its own enum.
uint8_t code(ProverError::ParameterKind k) { return static_cast<uint8_t>(k); }
uint8_t code(ProverError::TraceKind k) { return static_cast<uint8_t>(k); }
uint8_t code(ProverError::VirtualPolyKind k) { return static_cast<uint8_t>(k); }

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

using PK = ProverError::ParameterKind;
using TK = ProverError::TraceKind;
using VK = ProverError::VirtualPolyKind;

// Argument order decides the wording, as both are plain integers: (90, 100) reads "estimated 90
// bits, but 100 required".
ProverError ProverError::security_too_low(uint64_t estimated, uint64_t required) {
  return make(K::Parameter, code(PK::SecurityTooLow), estimated, required);
}
ProverError ProverError::support_not_above_queries(uint64_t support, uint64_t queries) {
  return make(K::Parameter, code(PK::SupportNotAboveQueries), support, queries);
}
ProverError ProverError::no_masked_scalars() {
  return make(K::Parameter, code(PK::NoMaskedScalars));
}
ProverError ProverError::zero_outer_queries() {
  return make(K::Parameter, code(PK::ZeroOuterQueries));
}
// The second number is an exponent, not a length: 20 is printed as "2^20 cap".
ProverError ProverError::outer_domain_too_large(uint64_t length, uint32_t cap_exponent) {
  return make(K::Parameter, code(PK::OuterDomainTooLarge), length, cap_exponent);
}
ProverError ProverError::trace_invalid_parameters(std::string_view text) {
  return make(K::Trace, code(TK::InvalidParameters), 0, 0, text);
}
ProverError ProverError::column_length_mismatch(uint64_t expected, uint64_t got) {
  return make(K::Trace, code(TK::ColumnLengthMismatch), expected, got);
}
ProverError ProverError::column_index_out_of_bounds(uint64_t col_idx, uint64_t num_cols) {
  return make(K::Trace, code(TK::ColumnIndexOutOfBounds), col_idx, num_cols);
}
ProverError ProverError::row_index_out_of_bounds(uint64_t row_idx, uint64_t num_rows) {
  return make(K::Trace, code(TK::RowIndexOutOfBounds), row_idx, num_rows);
}
ProverError ProverError::trace_point_dimension_mismatch(uint64_t expected, uint64_t got) {
  return make(K::Trace, code(TK::PointDimensionMismatch), expected, got);
}
ProverError ProverError::column_type_mismatch(uint64_t col_idx, std::string_view expected,
                                              std::string_view got) {
  // The type names take the two text slots, expected first; the second number is unused and stays
  // 0.
  return make(K::Trace, code(TK::ColumnTypeMismatch), col_idx, 0, expected, got);
}
ProverError ProverError::merkle_leaf_index_out_of_bounds(uint64_t leaf_index, uint64_t num_leaves) {
  return make(K::MerkleLeafIndexOutOfBounds, 0, leaf_index, num_leaves);
}
ProverError ProverError::field_too_large(uint64_t field_bytes, uint64_t max_entropy_bytes) {
  return make(K::FieldTooLarge, 0, field_bytes, max_entropy_bytes);
}
ProverError ProverError::domain_too_large(uint64_t num_vars) {
  return make(K::VirtualPolynomial, code(VK::DomainTooLarge), num_vars);
}
ProverError ProverError::domain_size_mismatch(uint64_t expected, uint64_t got) {
  return make(K::VirtualPolynomial, code(VK::DomainSizeMismatch), expected, got);
}
ProverError ProverError::virtual_point_dimension_mismatch(uint64_t expected, uint64_t got) {
  return make(K::VirtualPolynomial, code(VK::PointDimensionMismatch), expected, got);
}
// `kind` is a name to print, kept in the text slot; it has nothing to do with the error's own
// Kind.
ProverError ProverError::cannot_fold_lazily(std::string_view kind) {
  return make(K::VirtualPolynomial, code(VK::CannotFoldLazily), 0, 0, kind);
}
ProverError ProverError::protocol(std::string_view component, std::string_view message) {
  return make(K::Protocol, 0, 0, 0, component, message);
}
ProverError ProverError::program_id_mismatch(const std::array<uint8_t, 32>& digest) {
  // The digest has no parameter in make, so it is set on the finished error.
  ProverError e = make(K::ProgramIdMismatch, 0);
  e.digest = digest;
  return e;
}
ProverError ProverError::invariant_violation(std::string_view text) {
  return make(K::InvariantViolation, 0, 0, 0, text);
}
// The marker goes into both text slots, which is what is_cancellation looks for; changing one side
// alone would make cancellations look like ordinary protocol errors.
ProverError ProverError::cancelled() { return protocol(CANCEL_MARKER, CANCEL_MARKER); }

std::string ProverError::message() const {
  // The outer switch must come first, since `sub` can be read only once the kind has chosen its
  // enum. A pair that matches no case leaves both switches and ends at the fallback below.
  switch (kind) {
    case K::Parameter:
      switch (static_cast<PK>(sub)) {
        case PK::SecurityTooLow:
          return "Security too low: estimated " + num(a) + " bits, but " + num(b) + " required";
        case PK::SupportNotAboveQueries:
          return "ldt_support_size (" + num(a) + ") must be > num_queries (" + num(b) + ")";
        case PK::NoMaskedScalars:
          return "outer statement masks no scalars";
        case PK::ZeroOuterQueries:
          return "outer_queries cannot be zero";
        case PK::OuterDomainTooLarge:
          return "outer code length " + num(a) + " needs a domain above the 2^" + num(b) + " cap";
      }
      break;
    case K::Trace:
      switch (static_cast<TK>(sub)) {
        case TK::InvalidParameters:
          return "Trace invalid parameters: " + text;
        case TK::ColumnLengthMismatch:
          return "Trace column length mismatch: expected " + num(a) + ", got " + num(b);
        case TK::ColumnIndexOutOfBounds:
          return "Trace column index out of bounds: col_idx=" + num(a) + ", num_cols=" + num(b);
        case TK::RowIndexOutOfBounds:
          return "Trace row index out of bounds: row_idx=" + num(a) + ", num_rows=" + num(b);
        case TK::PointDimensionMismatch:
          return "Trace evaluation point dimension mismatch: expected " + num(a) + ", got " +
                 num(b);
        case TK::ColumnTypeMismatch:
          return "Trace column type mismatch at col_idx=" + num(a) + ": expected " + text +
                 ", got " + text2;
      }
      break;
    case K::MerkleLeafIndexOutOfBounds:
      return "Merkle leaf index out of bounds: leaf_index=" + num(a) + ", num_leaves=" + num(b);
    case K::FieldTooLarge:
      return "Field too large for transcript entropy: field_bytes=" + num(a) +
             ", max_entropy_bytes=" + num(b);
    case K::VirtualPolynomial:
      switch (static_cast<VK>(sub)) {
        case VK::DomainTooLarge:
          return "Virtual polynomial domain too large: num_vars=" + num(a);
        case VK::DomainSizeMismatch:
          return "Virtual polynomial domain size mismatch: expected " + num(a) + ", got " + num(b);
        case VK::PointDimensionMismatch:
          return "Virtual polynomial point dimension mismatch: expected " + num(a) + ", got " +
                 num(b);
        case VK::CannotFoldLazily:
          return "Virtual polynomial cannot be folded lazily for kind: " + text;
      }
      break;
    case K::Protocol:
      return "Protocol error (" + text + "): " + text2;
    // The braces limit the scope of `s`: without them the next case label would jump past its
    // initialisation, which does not compile.
    case K::ProgramIdMismatch: {
      static constexpr char HEX[] = "0123456789abcdef";
      std::string s = "program_id mismatch: this build computes ";
      for (uint8_t byte : digest) {
        // High half first, so the byte 0xa7 gives "a7" and the 32 bytes give 64 digits in array
        // order.
        s.push_back(HEX[byte >> 4]);
        s.push_back(HEX[byte & 15]);
      }
      return s;
    }
    case K::InvariantViolation:
      return "Invariant violation: " + text;
  }
  // Reached only when the kind, or the sub code within its kind, is not one of the listed values.
  return "unknown error";
}

uint8_t ProverError::flat_kind() const {
  // Trace errors get one flat code per sub code, counted up from the base, so sub code 2 gives
  // base + 2. Other kinds have a single code each, whatever their sub code, looked up by the
  // kind's numeric value; the table must therefore follow the order of Kind.
  if (kind == K::Trace) return FLAT_TRACE_BASE + sub;
  return FLAT_KIND[static_cast<uint8_t>(kind)];
}

std::ostream& operator<<(std::ostream& os, const ProverError& e) { return os << e.message(); }

// Both slots must match, so a protocol error that carries the marker only as its component or only
// as its message does not count as a cancellation.
bool is_cancellation(const ProverError& e) {
  return e.kind == ProverError::Kind::Protocol && e.text == CANCEL_MARKER &&
         e.text2 == CANCEL_MARKER;
}

}  // namespace zintra
