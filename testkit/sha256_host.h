// SHA-256 compressions proven as a host application proves them: the bundle written with the
// bundle schema's generated builders alone, the witness in the caller's own column buffers,
// everything in terms of zintra.h. Nothing here calls into the library's code, so a program
// using it links libzintra.so and nothing else of the library.
//
// The bundle holds a main table that requests each compression on "sha256_rounds" and the
// SHA-256 chiplet table that answers it, written node by node as the built-in definition at
// `rounds_per_row` rounds per row, so the library recognises it and proves it with its native
// kernel. Its fixed columns repeat the block pattern once per compression.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "testkit/sha256_reference.h"
#include "zintra.h"

namespace zintra::test {

// The B32 element whose canonical form is the word w, as a witness column stores it: the XOR
// of row t of the canonical-to-B32 basis matrix over the set bits t of w.
uint32_t host_b32_from_canonical(uint32_t w);

// The chiplet's physical columns for B compressions at R rounds per row in num_rows rows
// (a power of two holding 64 / R rows per compression), as canonical words: state_in 0..7,
// message 8..23, state_out 24..31, new_a 32, new_e 32 + R, new_w 32 + 2R, ch 32 + 3R,
// maj 32 + 4R, carries 32 + 5R (word 10j + n: addition n of round j, carry bit i the carry out
// of bit i), round_constants 32 + 15R, then the selectors block_first, block_not_last and
// block_last. The schedule runs on to W[79]; rows after the last block are zero.
struct Sha256ChipletColumns {
  std::vector<std::vector<uint32_t>> words;      // 32 + 16R columns of canonical words
  std::vector<std::vector<uint8_t>> selectors;  // 3 Bit columns
};
Sha256ChipletColumns sha256_chiplet_columns(std::span<const Sha256Compression> blocks,
                                            uint64_t rounds_per_row, uint64_t num_rows);

// The compressions of a message: its padded blocks, each from the chaining value the one
// before leaves (the first from the initial value).
std::vector<Sha256Compression> sha256_message_compressions(std::string_view message);

// The proof parameters written into the bundle, and the chiplet table's height (0: the
// smallest power of two holding the compressions).
struct Sha256HostConfig {
  uint32_t num_queries = 256;
  uint32_t ldt_support_size = 300;
  uint32_t min_security_bits = 100;
  uint32_t outer_queries = 16;
  bool zero_knowledge = false;
  uint64_t rounds_per_row = 4;
  uint64_t chiplet_rows = 0;
};

// The bundle and the caller's witness for it. The witness records point into the column
// buffers held here, so the whole is moved, never copied.
//
// Main table (main_rows = the smallest power of two of at least max(B, 8)): 32 B32 columns,
// row b holding compression b's input state, message and output state (the working state
// after round 63, without the feed-forward), then a Bit selector pinned to 1 on rows 0..B-1;
// no constraints. The chiplet table's first row of block b answers row b's request.
struct Sha256HostProgram {
  uint64_t num_blocks = 0;
  uint64_t rounds_per_row = 0;
  uint64_t main_rows = 0;
  uint64_t chiplet_rows = 0;
  std::vector<Sha256Compression> blocks;
  std::vector<Sha256State> outputs;  // state after round 63 of each compression
  std::vector<uint8_t> bundle;

  // Stored as the witness passes them: B32 words in the type's own basis.
  std::vector<std::vector<uint32_t>> main_words;
  std::vector<uint8_t> main_selector;
  std::vector<std::vector<uint32_t>> chiplet_words;
  std::vector<std::vector<uint8_t>> chiplet_selectors;

  std::vector<ZintraWitnessColumn> main_witness;
  std::vector<ZintraWitnessColumn> chiplet_columns;
  ZintraChipletWitness chiplet_witness{};

  Sha256HostProgram() = default;
  Sha256HostProgram(const Sha256HostProgram&) = delete;
  Sha256HostProgram& operator=(const Sha256HostProgram&) = delete;
  Sha256HostProgram(Sha256HostProgram&&) = default;
  Sha256HostProgram& operator=(Sha256HostProgram&&) = default;
};

Sha256HostProgram sha256_host_program(std::span<const Sha256Compression> blocks,
                                      const Sha256HostConfig& config = {});

// A bundle whose only content is the chiplet's definition at R rounds per row with its fixed
// columns repeated `count` times (main table empty), for comparing the written definition.
std::vector<uint8_t> sha256_host_definition_bundle(uint64_t rounds_per_row, uint64_t count);

}  // namespace zintra::test
