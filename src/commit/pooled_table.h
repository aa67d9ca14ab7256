// Pooled table encoding. A table is laid out by its SlotLayout as slots: each slot is one
// code-field column (GF(2^32), GF(2^64) or GF(2^128)) whose members are trace columns stacked
// one after another, or generated blind columns. Every slot is cut into S segments of n data
// rows; segment σ becomes the additive FFT of the coefficient vector
//   c[u]     = support symbol (σ, u) of the slot, u < s      (blinds from the table's MaskPrg)
//   c[s + r] = data row σ n + r of the slot, r < n
//   c[s + n .. N - 1] = 0
// over the codeword FFT plan of width N. Everything depends only on the trace, the seed and the
// layout, so the openings encode again instead of keeping the codewords.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/abort.h"
#include "core/cancel.h"
#include "core/result.h"
#include "core/wiping.h"
#include "crypto/mask_prg.h"
#include "field/b128.h"
#include "field/column_type.h"
#include "field/subfield.h"
#include "multilinear/column_trace.h"
#include "statement/config.h"
#include "statement/pool_plan.h"

namespace zintra {

// The numbers every slot of one table is encoded with.
struct SlotCodeShape {
  uint64_t segments = 0;        // S = 2^(t - b) when t >= b, else 1
  uint64_t message_rows = 0;    // n = 2^b, b the pool's num_vars
  uint64_t codeword_len = 0;    // N
  uint64_t support_size = 0;    // s
  uint64_t table_num_vars = 0;  // t

  // From the layout's pool and table num_vars and the code shape the config chooses for n. A
  // pool num_vars of 64 or more aborts.
  static SlotCodeShape of(const SlotLayout& layout, const Config& config);
};

// A trace cell of a B32 slot mapped into GF(2^32) (GF(2)-linear): a Bit cell's byte read as
// canonical coordinates, a B8 or B16 cell through the root of its polynomial in GF(2^32), a
// B32 cell unchanged. Other types abort.
uint32_t to_codeword_field(ColumnType type, uint32_t cell);
// out[i] = to_codeword_field(type, cell i) for the cells at `cells` (stored form, width of
// `type`), in constant time per cell.
void to_codeword_field(ColumnType type, const uint8_t* cells, size_t count, uint32_t* out);

// Code-field vectors: L symbols of one code field, one per lane (four B32, two B64 or four
// B128). pack and unpack move lane symbols between a slice and a vector; a slice shorter than
// the vector is a broken invariant.
template <class T>
struct PackableField;
template <>
struct PackableField<B32> {
  static constexpr size_t LANES = 4;
};
template <>
struct PackableField<B64> {
  static constexpr size_t LANES = 2;
};
template <>
struct PackableField<B128> {
  static constexpr size_t LANES = 4;
};
template <class T>
struct alignas(sizeof(T) * PackableField<T>::LANES >= 32 ? 32 : 16) LaneVector {
  T lane[PackableField<T>::LANES];
};
template <class T>
LaneVector<T> pack_lanes(std::span<const T> in) {
  check(in.size() >= PackableField<T>::LANES, "PackableField::pack: input slice too short");
  LaneVector<T> v;
  std::memcpy(v.lane, in.data(), sizeof(v.lane));
  return v;
}
template <class T>
void unpack_lanes(const LaneVector<T>& v, std::span<T> out) {
  check(out.size() >= PackableField<T>::LANES, "PackableField::unpack: output slice too short");
  std::memcpy(out.data(), v.lane, sizeof(v.lane));
}

// One slot's codewords: S segments of N symbols of the slot's code field, segment σ at symbols
// σN .. σN + N - 1, little-endian. The storage held witness codewords: it is wiped whenever it
// is released.
class CodewordBuffer {
 public:
  CodewordBuffer() = default;
  CodewordBuffer(CodewordBuffer&&) noexcept = default;
  CodewordBuffer& operator=(CodewordBuffer&&) noexcept = default;

  ColumnType type() const { return type_; }
  uint64_t len() const { return len_; }  // symbols
  uint32_t symbol_bytes() const { return static_cast<uint32_t>(column_type_bytes(type_)); }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(storage_.data()), len_ * symbol_bytes()};
  }
  // The symbols as the code field's type (uint32_t for B32, uint64_t for B64, B128); a type
  // that is not the buffer's aborts.
  template <class T>
  std::span<T> symbols();
  template <class T>
  std::span<const T> symbols() const;

 private:
  friend class CodewordBufferPool;
  // 16 bytes of symbols; left uninitialised when a buffer grows, since encoding writes every
  // symbol.
  struct Block {
    alignas(32) uint64_t w[4];
    Block() {}  // NOLINT: no zeroing on resize
  };
  // Sets type and length, growing the storage when it is too small.
  void grow(ColumnType type, uint64_t len);
  ColumnType type_ = ColumnType::B32;
  uint64_t len_ = 0;
  WipedVector<Block> storage_;
};

// Takes a table's codewords as they are encoded instead of keeping them in slot buffers, so a
// pass that reads only some of every codeword never holds a whole table. `begin` comes first,
// on the calling thread, with the table's slot types in slot order, S and N; then `segments`
// once for every segment of every slot, from the workers (different slots at once): symbol c
// of segment sigma + i (i < count) lies at symbols[c * lanes + i], `symbol_bytes` bytes
// little-endian each. A table without slots calls neither.
class CodewordSink {
 public:
  virtual void begin(std::span<const ColumnType> slot_types, uint64_t segments,
                     uint64_t codeword_len) = 0;
  virtual void segments(uint64_t slot, uint64_t sigma, uint64_t count, const uint8_t* symbols,
                        uint64_t lanes, uint32_t symbol_bytes) = 0;

 protected:
  ~CodewordSink() = default;
};

// Free lists of codeword storage, one per element type, so a pass over many tables allocates
// about one table's worth of buffers per type. Lives for one commitment or one opening pass.
// With a sink set, tables encoded through the pool go to the sink and get no slot buffers.
class CodewordBufferPool {
 public:
  CodewordBufferPool() = default;
  explicit CodewordBufferPool(CodewordSink* sink) : sink_(sink) {}
  CodewordBufferPool(const CodewordBufferPool&) = delete;
  CodewordBufferPool& operator=(const CodewordBufferPool&) = delete;
  // Wipes and frees the waiting buffers, several at a time.
  ~CodewordBufferPool();

  // A buffer of `type` holding `len` symbols of unspecified contents, grown from the free list
  // of its type when one is there. A size whose bytes overflow 64 bits aborts.
  CodewordBuffer alloc_codeword_buffer(ColumnType type, uint64_t len);
  // Hands buffers back to the list of their type, emptied, capacity kept.
  void bucket_by_width(std::vector<CodewordBuffer>&& buffers);
  // Buffers waiting in the list of `type`.
  size_t free_count(ColumnType type) const { return free_[static_cast<uint8_t>(type)].size(); }

  // Working storage of the lane groups (the interleaved cells of L segments), one per worker:
  // prepared on the calling thread before a parallel encode, then each worker takes only its
  // own, grown to `len` symbols of `type`.
  void prepare_lane_scratch(size_t workers);
  CodewordBuffer& lane_scratch(size_t worker, ColumnType type, uint64_t len);

  CodewordSink* sink() const { return sink_; }

 private:
  CodewordSink* sink_ = nullptr;
  std::array<std::vector<CodewordBuffer>, 6> free_;
  std::vector<CodewordBuffer> lane_scratch_;
};

// Wipes and frees buffers, several at a time, leaving the list empty.
void release_codeword_buffers(std::vector<CodewordBuffer>& buffers);

// One encoded table: a codeword buffer per slot, slot order; S and N of its shape. Buffers not
// handed back to a pool are wiped and freed with it.
struct EncodedPoolTable {
  std::vector<CodewordBuffer> slots;
  uint64_t segments = 0;
  uint64_t codeword_len = 0;

  EncodedPoolTable() = default;
  EncodedPoolTable(EncodedPoolTable&&) noexcept = default;
  EncodedPoolTable& operator=(EncodedPoolTable&&) noexcept = default;
  ~EncodedPoolTable() { release_codeword_buffers(slots); }
};

// Encodes one table (into the pool's sink when it has one: the result then holds S and N but
// no slot buffers). A trace table passes its trace columns (the layout's trace column count:
// plan.stored_types.size() - plan.blind_columns) and its mask seed; an h table passes its h
// columns (all B128, plan.h_unit_count of them), `h_table` set and the h table's own seed.
// Kind 13 errors, in order: "slot layout was derived for a different table height",
// "support + data message exceeds the codeword width; grid too narrow for support_size",
// "slot layout column count disagrees with the trace", then per slot in slot order
// "slot member does not encode in the slot's RS field" and "additive-FFT encode failed";
// CodewordFftPlan errors pass through. A table without slots gives no buffers and no error.
// `cancel` is polled before every unit of segments (after the checks): once it is set the
// units left are skipped and the cancellation error is returned.
Result<EncodedPoolTable> encode_pooled_table(const ColumnTrace& trace, const Config& config,
                                             const Seed& mask_seed, CodewordBufferPool& buffers,
                                             const SlotLayout& layout, bool h_table,
                                             CancelFlag cancel = {});
// Tables encode_pooled_table was asked to encode in this process, counted for tests that check
// a refusal comes before any encoding.
uint64_t pooled_table_encodings();

// Bytes of the codewords encode_pooled_table gives a table of this layout: S N symbols of each
// slot's field for each slot (its h slots for an h table, all B128), saturating at 2^64 - 1.
uint64_t encoded_table_bytes(const SlotLayout& layout, const Config& config, bool h_table);
// a + b, or 2^64 - 1 when that overflows.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The trace pool: the chiplet traces in chiplet order, then the main trace; seeds and layouts
// in the same pool order (the main table's seed, the working seed, last).
struct TracePool {
  std::span<const ColumnTrace> chiplets;
  const ColumnTrace* main = nullptr;
  const SeedList* seeds = nullptr;      // table_count() entries
  std::span<const SlotLayout> layouts;  // table_count() entries (PoolPlan::layouts)
  const Config* config = nullptr;

  TracePool() = default;
  TracePool(const WitnessSet& witness, const SeedList& seeds, const PoolPlan& plan,
            const Config& config)
      : chiplets(witness.chiplets), main(&witness.main), seeds(&seeds), layouts(plan.layouts),
        config(&config) {}

  uint64_t table_count() const { return chiplets.size() + 1; }
};

// Encodes table i of the pool in trace mode: chiplet table i when i is below the chiplet
// count, else the main table. A pool whose seeds or layouts do not match its tables aborts.
Result<EncodedPoolTable> encode_pool_member(const TracePool& pool, uint64_t i,
                                            CodewordBufferPool& buffers, CancelFlag cancel = {});

}  // namespace zintra
