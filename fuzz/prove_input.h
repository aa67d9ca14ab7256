// The input of the prove-call fuzz target: a bundle and the caller's witness for it, in one
// byte string that the mutator can take apart and put back together, so bundle bytes, column
// bytes and witness shapes (column types, counts, row counts, alignment, NULL pointers) change
// together.
//
// Encoding, little-endian, every part optional from the end (a short input reads as zeros):
//   u32 bundle length, bundle bytes;
//   u8 main column count, the columns;
//   u8 chiplet witness count, per witness: u8 flags (bit 0: NULL column list), u32 num_rows,
//     u8 column count, the columns;
// a column: u8 col_type, u8 flags (bit 0: NULL data; bits 4..7: bytes of misalignment),
//   u32 num_rows, u16 data length, the data bytes.
// The target passes every count and row count as encoded, but gives each column a buffer of
// exactly num_rows elements (the data bytes truncated or zero-padded), as an honest caller's
// buffers are: a buffer shorter than its record claims would be the caller's fault.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zintra::fuzz {

struct FuzzColumn {
  uint8_t col_type = 0;
  bool null_data = false;
  uint8_t misalign = 0;  // 0..15
  uint32_t num_rows = 0;
  std::vector<uint8_t> data;
};

struct FuzzChiplet {
  bool null_columns = false;
  uint32_t num_rows = 0;
  std::vector<FuzzColumn> columns;
};

struct ProveInput {
  std::vector<uint8_t> bundle;
  std::vector<FuzzColumn> main;
  std::vector<FuzzChiplet> chiplets;
};

ProveInput parse_prove_input(std::span<const uint8_t> bytes);
// The encoding of `input`; lengths and counts past their field's range are cut to fit.
std::vector<uint8_t> serialize_prove_input(const ProveInput& input);

// Bytes per element of a column type; 1 for a type the library refuses.
uint64_t fuzz_column_width(uint8_t col_type);

}  // namespace zintra::fuzz
