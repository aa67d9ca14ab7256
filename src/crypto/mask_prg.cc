/*
 * Turns 32-byte seeds into blinds with AES over (counter, tweak) inputs, after BLAKE3 has split
 * one working seed into a seed per table. A value depends only on its key, counter and tweak, so
 * support_cells can write out the same symbols that fill_streamed later regenerates and sums
 * without storing them. The two agree only if both pass support_counter the same support size and
 * reduce blocks through cut_to_code_field.
 */
#include "crypto/mask_prg.h"

#include <algorithm>

#include "blake3.h"
#include "core/abort.h"
#include "core/little_endian.h"
#include "core/parallel.h"
#include "field/subfield.h"

namespace zintra {
namespace {

constexpr size_t BLIND_CHUNK = 4096;
// Units whose blocks fill_streamed encrypts in one batch.
constexpr size_t UNIT_BATCH = 64;

// Encrypts the blocks (c, j) of the units j < count that `keep` accepts, eight in flight
// through batches, and hands each to use(j, block).
template <class Keep, class Use>
void for_unit_blocks(const AesRoundKeys& keys, uint64_t c, size_t count, Keep keep, Use use) {
  const AesOps& aes = aes_ops();
  B128 in[UNIT_BATCH];
  // Wiped because these are blinds; `in` holds nothing but counters and unit numbers.
  Wiped<std::array<B128, UNIT_BATCH>> out;
  size_t unit[UNIT_BATCH];
  for (size_t j = 0; j < count;) {
    size_t m = 0;
    // The inner loop also steps over rejected units, so a batch holds up to 64 accepted ones. With
    // count = 150 and all accepted, the batches are 64, 64 and 22; if the last units are all
    // rejected, the final batch is empty.
    for (; j < count && m < UNIT_BATCH; ++j) {
      if (!keep(j)) continue;
      unit[m] = j;
      // Here the tweak varies while the counter stays fixed, the reverse of AesOps::counter, so
      // the inputs are built by hand: counter in the low word, tweak in the high word.
      in[m++] = B128(c, j);
    }
    aes.encrypt(keys, in, out->data(), m);
    for (size_t k = 0; k < m; ++k) use(unit[k], (*out)[k]);
  }
}

}  // namespace

SeedList derive_chiplet_seeds(const Seed& working_seed, uint64_t chiplet_tables) {
  SeedList seeds(chiplet_tables + 1);
  for (uint64_t i = 0; i < chiplet_tables; ++i) {
    uint8_t index[8];
    store_le(index, i);
    Wiped<blake3_hasher> h;  // its buffer holds the working seed
    blake3_hasher_init(&h.get());
    blake3_hasher_update(&h.get(), working_seed.data(), working_seed.size());
    blake3_hasher_update(&h.get(), "chiplet", 7);
    blake3_hasher_update(&h.get(), index, sizeof(index));
    blake3_hasher_finalize(&h.get(), seeds[i].data(), 32);
  }
  seeds[chiplet_tables] = working_seed;
  return seeds;
}

// The four narrow types share one 32-bit cut: a B8 column keeps 32 bits of the block, not 8.
B128 cut_to_code_field(B128 block, ColumnType t) {
  switch (t) {
    case ColumnType::B128:
      return block;
    case ColumnType::B64:
      return B128(block.lo, 0);
    case ColumnType::Bit:
    case ColumnType::B8:
    case ColumnType::B16:
    case ColumnType::B32:
      return B128(static_cast<uint32_t>(block.lo), 0);
  }
  unreachable("cut_to_code_field");
}

B128 block_view(B128 block, ColumnType t) {
  const B128 cut = cut_to_code_field(block, t);
  switch (t) {
    case ColumnType::B128:
      return cut;
    case ColumnType::B64:
      return lift_b64(cut.lo);
    default:
      return lift_b32(static_cast<uint32_t>(cut.lo));
  }
}

void support_cells(const MaskPrg& prg, ColumnType type, uint64_t slot, uint64_t segment,
                   std::span<B128> out) {
  // out.size() serves as the support size, so `out` must span the whole support. With 100 cells,
  // segment 3 starts at counter 300; a shorter span would shift every segment after the first.
  prg.fill(slot, support_counter(segment, out.size(), 0), out);
  for (B128& v : out) v = cut_to_code_field(v, type);
}

MaskPrg::MaskPrg(const Seed& seed) {
  Wiped<std::array<uint8_t, 16>> key;
  for (int i = 0; i < 16; ++i) (*key)[i] = seed[i] ^ seed[16 + i];
  aes128_expand_key(key->data(), *keys_);
}

// The arguments run counter, tweak here but tweak, counter in fill; both are uint64_t, so a swap
// compiles silently.
B128 MaskPrg::block(uint64_t counter, uint64_t tweak) const {
  B128 out;
  aes_ops().counter(*keys_, tweak, counter, &out, 1);
  return out;
}

void MaskPrg::fill(uint64_t tweak, uint64_t first_counter, std::span<B128> out) const {
  aes_ops().counter(*keys_, tweak, first_counter, out.data(), out.size());
}

std::pair<B128, B128> MaskPrg::fill_streamed(const BlindSumJob& job, uint64_t u) {
  const size_t h = job.unit_count;
  const size_t l = job.weights_a.size();
  check(job.units != nullptr, "blind-sum job without a unit generator");
  // Also keeps l - h below from wrapping around.
  check(l >= h && job.weights_b.size() >= h, "blind-sum job weights shorter than the unit count");
  // Units from `typed` up to h - 1 have no type and add nothing: h = 5 with three types sums units
  // 0 to 2.
  const size_t typed = std::min(h, job.unit_types.size());
  B128 sum_a, sum_b;
  for (size_t seg = 0; seg < job.segment_weights.size(); ++seg) {
    const uint64_t c = support_counter(seg, job.support_size, u);
    B128 unit_a, unit_b;
    for_unit_blocks(
        *job.units->keys_, c, typed,
        [&](size_t j) { return !job.weights_a[j].is_zero() || !job.weights_b[j].is_zero(); },
        [&](size_t j, B128 block) {
          const B128 b = block_view(block, job.unit_types[j]);
          unit_a += job.weights_a[j] * b;
          if (job.want_b) unit_b += job.weights_b[j] * b;
        });
    // Whole units enter uncut and only into A. The tweak restarts while the weight index
    // continues: with h = 5 and L = 7, tweaks 0 and 1 take weights 5 and 6.
    if (job.whole_units != nullptr) {
      for_unit_blocks(
          *job.whole_units->keys_, c, l - h,
          [&](size_t j) { return !job.weights_a[h + j].is_zero(); },
          [&](size_t j, B128 block) { unit_a += job.weights_a[h + j] * block; });
    }
    // Applied after the units are summed, so a segment weight costs one multiplication per sum,
    // not one per unit. B stays zero unless want_b is set.
    sum_a += job.segment_weights[seg] * unit_a;
    sum_b += job.segment_weights[seg] * unit_b;
  }
  return {sum_a, sum_b};
}

std::vector<B128> draw_blinds(const MaskPrg& prg, uint64_t n, uint64_t tweak) {
  std::vector<B128> out(n);
  draw_blinds(prg, tweak, out);
  return out;
}

void draw_blinds(const MaskPrg& prg, uint64_t tweak, std::span<B128> out, CancelPoints* cancel) {
  // Each chunk starts at counter `lo`, its own position in `out`, so the values do not depend on
  // the chunk size or on which thread runs it.
  parallel_for(0, out.size(), BLIND_CHUNK, [&](size_t lo, size_t hi) {
    // A skipped chunk leaves its part of `out` as it was, so after a stop the contents are not a
    // full set of blinds.
    if (cancel != nullptr && cancel->stop(hi - lo)) return;
    prg.fill(tweak, lo, out.subspan(lo, hi - lo));
  });
}

}  // namespace zintra
