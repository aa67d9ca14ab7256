// NTT tables as the engine meets committed ones: the bit area as packed B32 (or B64) words
// read through one ExpandBit source per bit, the pass-through columns as plain columns of
// their own types, compiled into the chiplet's zerocheck.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "chiplets/ntt/ntt_chiplet.h"
#include "multilinear/column_trace.h"
#include "statement/lowering.h"
#include "testkit/ntt_witness.h"

namespace zintra::test {

enum class NttPacking { B32, B64 };

struct NttSourceTable {
  uint64_t rows = 0;
  std::vector<std::vector<uint32_t>> words32;  // per B32 word of the bit area, internal basis
  std::vector<std::vector<uint64_t>> words64;  // the same area as B64 words
  std::vector<std::vector<uint32_t>> values;   // per pass-through column: B32 internal, B16, Bit
  std::vector<std::vector<uint16_t>> halves;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<PolyVariant> sources;  // one per virtual column
  CompiledConstraints compiled;      // eq point of log2(rows) coordinates
};

enum class NttRows { Honest, Corrupted, Random };

// The honest generator table of a registered set: q = 3329 with a forward and an inverse step
// (2,048 rows), the registered table of the other sets (q = 8380417 with its k-output MAC).
// Made once per set.
const NttChiplet& honest_ntt_chiplet(size_t set);
const NttTrace& honest_ntt_trace(size_t set);

// A table of random words in every column (spare bits and flags included).
NttTrace random_ntt_trace(const NttChiplet& chip, uint64_t rows, uint64_t seed);

// The trace's first `rows` rows (a power of two) as sources, compiled with a random eq point,
// eq coefficient and alpha drawn from seed.
std::unique_ptr<NttSourceTable> ntt_source_table(const NttChiplet& chip, const NttTrace& trace,
                                                 uint64_t rows, NttPacking packing,
                                                 uint64_t seed);

// The table's physical columns in their stored forms (internal basis): the bit words as B32,
// then the pass-through columns in their own types.
ColumnTrace ntt_column_trace(const NttChiplet& chip, const NttTrace& trace);

// The first `rows` rows of the honest table, of the same with twelve cells flipped, or of random
// words, as sources of the registered set's definition.
std::unique_ptr<NttSourceTable> ntt_table(size_t set, NttRows kind, uint64_t rows,
                                          NttPacking packing, uint64_t seed);

}  // namespace zintra::test
