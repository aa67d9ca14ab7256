// Verification of a bundle's bytes before anything is read from them: the FlatBuffers verifier
// of the bundle schema, then one walk of our own for what that verifier leaves out (UTF-8
// strings, the apparent-size limit with shared items counted at every use, 8-byte alignment of
// [ulong] elements), then the format version.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "core/wiping.h"

namespace zintra {

// The format version that bundles and proofs carry.
inline constexpr uint32_t WIRE_FORMAT_VERSION = 7;

// Verifier limits: nesting depth counted in tables, tables visited, apparent bytes.
inline constexpr uint32_t BUNDLE_MAX_DEPTH = 64;
inline constexpr uint32_t BUNDLE_MAX_TABLES = 1000000;
inline constexpr uint64_t BUNDLE_MAX_APPARENT_BYTES = uint64_t{1} << 31;

// The bundle's bytes at an 8-byte aligned address, so that reading any scalar of the schema is
// a plain aligned load. Caller memory that is already aligned is viewed in place; otherwise it
// is copied once, and the copy (it holds the bundle's traces) is zeroed when released.
class AlignedBundle {
 public:
  explicit AlignedBundle(std::span<const uint8_t> bytes);
  AlignedBundle(AlignedBundle&&) = default;  // the view follows the copy's buffer
  AlignedBundle(const AlignedBundle&) = delete;
  AlignedBundle& operator=(const AlignedBundle&) = delete;
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  WipedVector<uint64_t> copy_;
  std::span<const uint8_t> bytes_;
};

// Success, or the protocol error ("wire", "invalid FlatBuffer"). `bytes` must start at an
// 8-byte aligned address (see AlignedBundle).
Status verify_bundle(std::span<const uint8_t> bytes);

// Success, or ("wire", "wire format version mismatch") when the root's version is absent or not
// WIRE_FORMAT_VERSION. Only for bytes that verify_bundle accepted.
Status check_format_version(std::span<const uint8_t> bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> text);

}  // namespace zintra
