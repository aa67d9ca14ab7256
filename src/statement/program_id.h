// ProgramId: the 32-byte BLAKE3 digest of a canonical byte encoding of the program (the main
// table, its chiplet and inline chiplet definitions, their ASTs, boundaries, bus endpoints,
// fixed columns, expanders and kernel hints) after the tag "zintra-program-id-v2". Integers
// are little-endian; variant numbers are the records' variant positions, which for AST nodes
// and bus sources differ from the bundle's wire tags. Every list is written in stored order.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "core/little_endian.h"
#include "field/b128.h"
#include "field/felt16.h"
#include "statement/program.h"

namespace zintra {

using ProgramId = std::array<uint8_t, 32>;

inline constexpr std::string_view PROGRAM_ID_TAG = "zintra-program-id-v2";

// A byte stream into one BLAKE3 hasher, gathered in a staging buffer so the hasher sees
// blocks of 64 KiB instead of every small write. A program's encoding is tens of thousands of
// writes of a few bytes each, so a write is a bounds test and a copy.
class ProgramIdHasher {
 public:
  static constexpr size_t CAPACITY = 65536;

  ProgramIdHasher();
  void write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;  // an empty span's data() may be null, which memcpy must not see
    if (bytes.size() > CAPACITY - len_) return write_spilling(bytes);
    std::memcpy(buffer_.get() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  void write_u8(uint8_t v) { write(std::span<const uint8_t>(&v, 1)); }
  void write_u32(uint32_t v) {
    uint8_t le[4];
    store_le(le, v);
    write(le);
  }
  void write_u64(uint64_t v) {
    uint8_t le[8];
    store_le(le, v);
    write(le);
  }
  void write_felt(B128 canonical) { write(to_felt16(canonical).bytes); }
  ProgramId finish();

 private:
  // Hashes what the buffer holds, then takes bytes that did not fit.
  void write_spilling(std::span<const uint8_t> bytes);

  blake3_hasher hasher_;
  std::unique_ptr<uint8_t[]> buffer_;  // CAPACITY bytes, the first len_ of them written
  size_t len_ = 0;
};

// u64 length, then the bytes.
void write_len_prefixed(ProgramIdHasher& h, std::string_view bytes);
void encode_ast(ProgramIdHasher& h, const ConstraintAst& ast);
void encode_boundaries(ProgramIdHasher& h, std::span<const BoundaryConstraint> boundaries);
void encode_bus_endpoints(ProgramIdHasher& h, std::span<const PermutationCheck> endpoints);
void encode_fixed_columns(ProgramIdHasher& h, std::span<const FixedColumn> columns);
void encode_expander(ProgramIdHasher& h, const VirtualExpander& expander);
void encode_chiplet_program(ProgramIdHasher& h, const ChipletDef& def);

ProgramId compute_program_id(const Program& program, std::span<const ChipletDef> chiplets,
                             std::span<const ChipletDef> inline_chiplets);

}  // namespace zintra
