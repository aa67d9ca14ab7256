// MaskPrg: the deterministic source of every blind the prover must be able to produce twice.
// A block is AES-128 of (counter u64 LE || tweak u64 LE) under the key seed[0..16] XOR
// seed[16..32]; the tweak names a stream, the counter the position in it, so any value can be
// recomputed from its pair without storing the stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/wiping.h"
#include "crypto/aes.h"
#include "field/b128.h"
#include "field/column_type.h"

namespace zintra {

using Seed = std::array<uint8_t, 32>;

// One seed per table, chiplet tables first, the main table last; wiped on release.
class SeedList {
 public:
  SeedList() = default;
  explicit SeedList(size_t n) : seeds_(n) {}
  SeedList(SeedList&&) noexcept = default;
  SeedList& operator=(SeedList&&) noexcept = default;

  size_t size() const { return seeds_.size(); }
  const Seed& operator[](size_t i) const { return seeds_[i]; }
  Seed& operator[](size_t i) { return seeds_[i]; }
  auto begin() const { return seeds_.begin(); }
  auto end() const { return seeds_.end(); }

 private:
  WipedVector<Seed> seeds_;
};

// seed_i = BLAKE3(working seed || "chiplet" || i as u64 LE) for i < chiplet_tables, then the
// working seed itself for the main table.
SeedList derive_chiplet_seeds(const Seed& working_seed, uint64_t chiplet_tables);

// The part of a block a consumer of type t takes, lifted to B128: all of it for B128, the low
// 64 bits as a B64 for B64, the low 32 bits as a B32 for the narrower types.
B128 block_view(B128 block, ColumnType t);

// The same part of the block in its own field, not lifted: the low 32 or 64 bits in the low
// word (the rest zero), or the whole block. block_view lifts exactly these bits.
B128 cut_to_code_field(B128 block, ColumnType t);

class MaskPrg;

// Support symbols of the pooled trace code. Symbol u of codeword segment `segment` of slot
// `slot` (a table with support size s) is the block at counter segment * s + u (wrapping) and
// tweak `slot`, cut to the code field of the slot's type. Slot tweaks stay below the slot
// count; blind members use tweaks from the slot count on, so the two never share a block.
inline uint64_t support_counter(uint64_t segment, uint64_t support_size, uint64_t u) {
  return segment * support_size + u;
}
// out[u] = support symbol u of (slot, segment) for u < out.size() = s, cut by `type`.
void support_cells(const MaskPrg& prg, ColumnType type, uint64_t slot, uint64_t segment,
                   std::span<B128> out);

// The weighted support-symbol sums of one table at one support position (see fill_streamed).
struct BlindSumJob {
  std::span<const B128> segment_weights;   // P_0 .. P_K-1
  uint64_t support_size = 0;               // s: segment k at position u uses counter u + k s
  uint64_t unit_count = 0;                 // h: units 0 .. h-1 are the table's slots
  std::span<const B128> weights_a;         // W_A, length L >= h
  std::span<const B128> weights_b;         // W_B, length >= h
  std::span<const ColumnType> unit_types;  // T: the type of each typed unit
  bool want_b = false;
  const MaskPrg* units = nullptr;        // G1: the table's generator, tweak = unit index
  const MaskPrg* whole_units = nullptr;  // G2 (optional): units h .. L-1, tweak restarts at 0
};

class MaskPrg {
 public:
  explicit MaskPrg(const Seed& seed);

  B128 block(uint64_t counter, uint64_t tweak) const;
  // out[i] = block(first_counter + i, tweak), counters wrapping.
  void fill(uint64_t tweak, uint64_t first_counter, std::span<B128> out) const;

  // (A, B) = sum over segments k of P_k (U_A, U_B), with U_A = sum over typed units j of
  // W_A[j] view(G1 block (c_k, j)) plus, with G2, the sum over j' of W_A[h + j'] G2 block
  // (c_k, j'); U_B the same over typed units with W_B, only when asked. Weights shorter than
  // the unit count abort.
  static std::pair<B128, B128> fill_streamed(const BlindSumJob& job, uint64_t u);

 private:
  Wiped<AesRoundKeys> keys_;
};

// n blocks of stream `tweak`, element i = block(i, tweak), filled in parallel in chunks of
// 4096.
std::vector<B128> draw_blinds(const MaskPrg& prg, uint64_t n, uint64_t tweak);
// The same into `out` (out.size() blocks), for callers that keep the blinds in wiped storage;
// with `cancel` each chunk is a part of it, and once one is skipped the caller returns
// cancel->status().
void draw_blinds(const MaskPrg& prg, uint64_t tweak, std::span<B128> out,
                 CancelPoints* cancel = nullptr);

}  // namespace zintra
