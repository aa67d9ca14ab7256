// A slow reference for the pooled table code, written cell by cell: the support blocks, the
// data rows of each member with the cell images of the code field taken from their defining
// constants, and each segment evaluated naively in the novel basis over GF(2^128) and brought
// back into its code field by solving the embedding. Also the position digests, leaves and root
// of a pool of such tables, hashed straight from their definitions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypto/mask_prg.h"
#include "field/column_type.h"
#include "multilinear/column_trace.h"
#include "pcs/merkle.h"
#include "statement/config.h"
#include "statement/pool_plan.h"
#include "support/random.h"

namespace zintra::ref {

struct RefSlot {
  ColumnType type = ColumnType::B32;
  std::vector<uint8_t> bytes;  // S N symbols, little-endian, segment-major
};

struct RefTable {
  uint64_t segments = 0;
  uint64_t codeword_len = 0;
  std::vector<RefSlot> slots;
};

// A B8, B16 or Bit cell (or a B32 one) as an element of GF(2^32).
uint32_t cell_image_ref(ColumnType type, uint32_t cell);

// Support coefficient u of codeword segment sigma of a slot of `type` with tweak `slot`, as the
// encoder lays it out: the block at counter sigma s + u cut to the code field (B32 for the
// narrow types) and lifted.
B128 support_coefficient_ref(const MaskPrg& prg, ColumnType type, uint64_t slot, uint64_t sigma,
                             uint64_t s, uint64_t u);

RefTable encode_pooled_table_ref(const ColumnTrace& trace, const Config& config, const Seed& seed,
                                 const SlotLayout& layout, bool h_table);

// The bytes a table contributes at position j: for each segment, each slot's symbol.
std::vector<uint8_t> position_record_ref(const RefTable& table, uint64_t j);

// BLAKE3 of the bytes.
Digest blake3_of(std::span<const uint8_t> bytes);

// The root of the pooled commitment over the tables in pool order, N leaves.
Digest pooled_root_ref(std::span<const RefTable> tables, uint64_t codeword_len);

}  // namespace zintra::ref

namespace zintra::test_support {

// A seed whose bytes follow from k.
Seed seed_of(uint8_t k);

struct SlotSpec {
  ColumnType type;
  std::vector<uint64_t> members;  // member indices; from `columns` on, blind members
};

// A layout written out by hand: a table of 2^t rows in a pool of 2^b, `columns` trace columns
// then `blinds` blind columns, the given slots, and `h_units` h columns for an h table.
SlotLayout hand_layout(uint64_t t, uint64_t b, uint64_t columns, uint64_t blinds,
                       const std::vector<SlotSpec>& slots, uint64_t h_units = 0);

// A trace of 2^t rows with random columns of the given types (Bit cells 0 or 1).
ColumnTrace random_trace(uint64_t t, const std::vector<ColumnType>& types, Rng& rng);

}  // namespace zintra::test_support
