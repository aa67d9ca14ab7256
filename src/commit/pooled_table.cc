#include "commit/pooled_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

#include <sys/mman.h>

#include "core/abort.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "pcs/code_params.h"
#include "pcs/codeword_fft.h"

namespace zintra {
namespace {

static_assert(std::endian::native == std::endian::little, "symbols are stored little-endian");

constexpr const char* WRONG_HEIGHT = "slot layout was derived for a different table height";
constexpr const char* TOO_NARROW =
    "support + data message exceeds the codeword width; grid too narrow for support_size";
constexpr const char* WRONG_COLUMNS = "slot layout column count disagrees with the trace";
constexpr const char* WRONG_FIELD = "slot member does not encode in the slot's RS field";
constexpr const char* FFT_FAILED = "additive-FFT encode failed";

// Rows of the GF(2)-linear maps of Bit, B8 and B16 cells into GF(2^32): the image of each bit.
struct CellRows {
  uint32_t bit[8];
  uint32_t b8[8];
  uint32_t b16[16];
};

const CellRows& cell_rows() {
  static const CellRows rows = [] {
    CellRows r{};
    // A Bit cell's byte is canonical coordinates; B8 and B16 cells go through the canonical
    // form of their polynomial-basis powers, which lies in the low bits of the 32-bit tower.
    for (int i = 0; i < 8; ++i) {
      r.bit[i] = CANONICAL_TO_INTERNAL_32[i];
      r.b8[i] = apply_basis_rows(CANONICAL_TO_INTERNAL_32, uint32_t{INTERNAL_TO_CANONICAL_8[i]});
    }
    for (int i = 0; i < 16; ++i)
      r.b16[i] = apply_basis_rows(CANONICAL_TO_INTERNAL_32, uint32_t{INTERNAL_TO_CANONICAL_16[i]});
    return r;
  }();
  return rows;
}

// Bit i of each cell selects row i through a mask; every row is read for every cell.
template <class Cell, int BITS>
void map_cells(const uint32_t* rows, const uint8_t* cells, size_t count, uint32_t* out) {
  for (size_t k = 0; k < count; ++k) {
    Cell c;
    std::memcpy(&c, cells + k * sizeof(Cell), sizeof(Cell));
    uint32_t acc = 0;
    for (int i = 0; i < BITS; ++i) acc ^= rows[i] & (0u - ((static_cast<uint32_t>(c) >> i) & 1u));
    out[k] = acc;
  }
}

template <class T>
constexpr ColumnType field_type() {
  if constexpr (std::is_same_v<T, B32>) return ColumnType::B32;
  if constexpr (std::is_same_v<T, B64>) return ColumnType::B64;
  if constexpr (std::is_same_v<T, B128>) return ColumnType::B128;
}

template <class T>
T narrow(B128 cut) {
  if constexpr (std::is_same_v<T, B128>) {
    return cut;
  } else {
    return static_cast<T>(cut.lo);
  }
}

// Fresh codeword storage is faulted in by the encoder's first writes; on huge pages that costs
// a small fraction of what 4 KiB faults do. Only whole aligned huge pages inside the range are
// advised, and only for buffers of several of them.
constexpr size_t HUGE_PAGE = size_t{2} << 20;

void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < 4 * HUGE_PAGE) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t lo = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t hi = (start + bytes) & ~(HUGE_PAGE - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

uint64_t mul_or_abort(uint64_t a, uint64_t b) {
  uint64_t r;
  check(!__builtin_mul_overflow(a, b, &r), "codeword buffer size overflows");
  return r;
}

// One member of a slot: a trace column, or a blind column generated from the table's MaskPrg.
struct Member {
  const ColumnData* column = nullptr;  // null: blind member
  uint64_t tweak = 0;
};

bool is_code_field(ColumnType t) {
  return t == ColumnType::B32 || t == ColumnType::B64 || t == ColumnType::B128;
}

bool encodes_in(ColumnType slot, ColumnType member) {
  switch (slot) {
    case ColumnType::B32:
      return member == ColumnType::Bit || member == ColumnType::B8 || member == ColumnType::B16 ||
             member == ColumnType::B32;
    case ColumnType::B64:
    case ColumnType::B128:
      return member == slot;
    default:
      return false;
  }
}

// The members of slot j, or the error of a member that does not encode in the slot's field.
Result<std::vector<Member>> resolve_members(const ColumnTrace& trace, const SlotLayout& layout,
                                            bool h_table, uint64_t j, ColumnType slot_type) {
  std::vector<Member> out;
  if (!is_code_field(slot_type)) return ProverError::invariant_violation(WRONG_FIELD);
  if (h_table) {
    const auto [lo, hi] = layout.row_chunk(j);
    for (uint64_t i = lo; i < hi; ++i) {
      const ColumnData& c = trace.column(i);
      if (!encodes_in(slot_type, c.col_type())) return ProverError::invariant_violation(WRONG_FIELD);
      out.push_back({&c, 0});
    }
    return out;
  }
  const uint64_t columns = trace.num_columns();
  for (const uint64_t i : layout.column_bytes(j)) {
    if (i >= columns) {
      if (slot_type != ColumnType::B128) return ProverError::invariant_violation(WRONG_FIELD);
      out.push_back({nullptr, i - columns + layout.slot_count()});
      continue;
    }
    const ColumnData& c = trace.column(i);
    if (!encodes_in(slot_type, c.col_type())) return ProverError::invariant_violation(WRONG_FIELD);
    out.push_back({&c, 0});
  }
  return out;
}

// Rows [row, row + len) of a member column mapped into the code field.
template <class T>
void map_member_rows(const ColumnData& c, uint64_t row, size_t len, T* out) {
  const uint8_t* src = c.data() + row * c.width();
  if constexpr (std::is_same_v<T, B32>) {
    if (c.col_type() != ColumnType::B32) {
      to_codeword_field(c.col_type(), src, len, out);
      return;
    }
  }
  std::memcpy(out, src, len * sizeof(T));
}

// Everything one slot's encoding reads.
struct SlotJob {
  const SlotCodeShape& shape;
  const CodewordFftPlan& plan;
  const MaskPrg& prg;
  uint64_t slot = 0;
  std::span<const Member> members;
  FftSchedule schedule = FftSchedule::BySize;
};

// A table of at most this many segments in all its slots has too few transforms to keep the
// pool busy slot by slot: each transform of 1,024 cells or more runs on the pool itself.
constexpr uint64_t FEW_SEGMENTS = 8;
// The least codeword width (log) the parallel transform takes.
constexpr uint32_t PARALLEL_FFT_MIN_LOG = 10;

// Coefficients per lane-group chunk: the lanes' symbols of this many positions are laid out
// in a small buffer before they are packed, so each segment is read from memory once.
constexpr uint64_t PACK_CHUNK = 512;

// Positions [lo, hi) of the coefficient vector of segment σ into out: support symbols (already
// drawn for the segment), the segment's data rows, zeros.
template <class T>
void fill_coefficients(const SlotJob& job, uint64_t sigma, std::span<const B128> support,
                       uint64_t lo, uint64_t hi, T* out) {
  const SlotCodeShape& sh = job.shape;
  const uint64_t s = sh.support_size, n = sh.message_rows;
  uint64_t p = lo;
  for (; p < std::min(hi, s); ++p) *out++ = narrow<T>(support[p]);
  const uint64_t data_end = std::min(hi, s + n);
  const uint64_t member_rows = uint64_t{1} << sh.table_num_vars;
  while (p < data_end) {
    const uint64_t g = sigma * n + (p - s);  // slot row
    const uint64_t k = g >> sh.table_num_vars;
    const uint64_t row = g & (member_rows - 1);
    const uint64_t run = std::min(member_rows - row, data_end - p);
    if (k >= job.members.size()) {
      std::fill_n(out, run, T{});
    } else if (const Member& m = job.members[k]; m.column != nullptr) {
      map_member_rows<T>(*m.column, row, run, out);
    } else {
      if constexpr (std::is_same_v<T, B128>) {
        job.prg.fill(m.tweak, row, std::span<B128>(out, run));
      } else {
        unreachable("blind member outside a B128 slot");
      }
    }
    out += run;
    p += run;
  }
  if (p < hi) std::fill_n(out, hi - p, T{});
}

// A slot's segments are encoded in units: the full lane groups of L segments through the
// interleaved transform, then the segments left over alone (a part-filled lane group would
// cost a whole group's transform). Unit u's first segment and segment count.
uint64_t segment_units(uint64_t segments, size_t lanes) {
  return segments / lanes + segments % lanes;
}
std::pair<uint64_t, uint64_t> unit_segments(uint64_t segments, size_t lanes, uint64_t u) {
  const uint64_t groups = segments / lanes;
  if (u < groups) return {u * lanes, lanes};
  return {groups * lanes + (u - groups), 1};
}

size_t slot_lanes(ColumnType type) {
  switch (type) {
    case ColumnType::B32:
      return PackableField<B32>::LANES;
    case ColumnType::B64:
      return PackableField<B64>::LANES;
    case ColumnType::B128:
      return PackableField<B128>::LANES;
    default:
      unreachable("slot_lanes");
  }
}

// Encodes unit u of one slot. Without a sink the codewords go to buf (a lone segment
// transformed in place); with one, they go to the sink from the worker's lane scratch and buf
// is not touched.
template <class T>
void encode_slot_unit(const SlotJob& job, std::span<T> buf, CodewordBufferPool& buffers,
                      uint64_t u) {
  constexpr size_t L = PackableField<T>::LANES;
  const uint64_t S = job.shape.segments, N = job.shape.codeword_len;
  const uint64_t s = job.shape.support_size;
  const auto [sigma, used] = unit_segments(S, L, u);
  CodewordSink* const sink = buffers.sink();
  WipedVector<B128> support(used * s);
  auto scratch = [&] {
    return reinterpret_cast<LaneVector<T>*>(
        buffers.lane_scratch(worker_index(), field_type<T>(), N * L).template symbols<T>().data());
  };
  for (uint64_t i = 0; i < used; ++i)
    support_cells(job.prg, field_type<T>(), job.slot, sigma + i,
                  std::span<B128>(support).subspan(i * s, s));
  if (used == 1) {
    T* const seg = sink ? reinterpret_cast<T*>(scratch()) : buf.data() + sigma * N;
    fill_coefficients<T>(job, sigma, support, 0, N, seg);
    codeword_fft(job.plan, std::span<T>(seg, N), CodewordLayout::Single, job.schedule);
    if (sink)
      sink->segments(job.slot, sigma, 1, reinterpret_cast<const uint8_t*>(seg), 1, sizeof(T));
    return;
  }
  LaneVector<T>* const cells = scratch();
  WipedVector<T> staged(L * PACK_CHUNK);
  for (uint64_t lo = 0; lo < N; lo += PACK_CHUNK) {
    const uint64_t hi = std::min(N, lo + PACK_CHUNK);
    for (uint64_t i = 0; i < L; ++i)
      fill_coefficients<T>(job, sigma + i, std::span<const B128>(support).subspan(i * s, s), lo,
                           hi, staged.data() + i * PACK_CHUNK);
    const T* src[L];
    for (size_t i = 0; i < L; ++i) src[i] = staged.data() + i * PACK_CHUNK - lo;
    for (uint64_t c = lo; c < hi; ++c) {
      T lanes[L];
      for (size_t i = 0; i < L; ++i) lanes[i] = src[i][c];
      cells[c] = pack_lanes<T>(std::span<const T>(lanes, L));
    }
  }
  codeword_fft(job.plan, std::span<T>(reinterpret_cast<T*>(cells), N * L),
               CodewordLayout::Interleaved, job.schedule);
  if (sink) {
    sink->segments(job.slot, sigma, L, reinterpret_cast<const uint8_t*>(cells), L, sizeof(T));
    return;
  }
  T* dst[L] = {};
  for (uint64_t i = 0; i < L; ++i) dst[i] = buf.data() + (sigma + i) * N;
  for (uint64_t c = 0; c < N; ++c) {
    T lanes[L];
    unpack_lanes<T>(cells[c], std::span<T>(lanes, L));
    for (size_t i = 0; i < L; ++i) dst[i][c] = lanes[i];
  }
}

void encode_unit(const SlotJob& job, CodewordBuffer& buf, CodewordBufferPool& buffers,
                 uint64_t u) {
  switch (buf.type()) {
    case ColumnType::B32:
      return encode_slot_unit<B32>(job, buf.symbols<B32>(), buffers, u);
    case ColumnType::B64:
      return encode_slot_unit<B64>(job, buf.symbols<B64>(), buffers, u);
    case ColumnType::B128:
      return encode_slot_unit<B128>(job, buf.symbols<B128>(), buffers, u);
    default:
      unreachable("encode_unit");
  }
}

}  // namespace

SlotCodeShape SlotCodeShape::of(const SlotLayout& layout, const Config& config) {
  const uint64_t b = layout.pool_num_vars, t = layout.table_num_vars;
  check(b < 64, "pool num_vars past the address width");
  SlotCodeShape sh;
  sh.message_rows = uint64_t{1} << b;
  const CodeShape code = choose_code_shape(config.code_params(), sh.message_rows);
  sh.support_size = code.support_size;
  sh.codeword_len = code.codeword_len;
  sh.table_num_vars = t;
  sh.segments = t >= b ? uint64_t{1} << (t - b) : 1;
  return sh;
}

uint32_t to_codeword_field(ColumnType type, uint32_t cell) {
  uint32_t out;
  switch (type) {
    case ColumnType::Bit:
    case ColumnType::B8: {
      const uint8_t c = static_cast<uint8_t>(cell);
      to_codeword_field(type, &c, 1, &out);
      return out;
    }
    case ColumnType::B16: {
      const uint16_t c = static_cast<uint16_t>(cell);
      to_codeword_field(type, reinterpret_cast<const uint8_t*>(&c), 1, &out);
      return out;
    }
    case ColumnType::B32:
      return cell;
    default:
      abort_with("to_codeword_field: the type has no GF(2^32) image");
  }
}

void to_codeword_field(ColumnType type, const uint8_t* cells, size_t count, uint32_t* out) {
  const CellRows& rows = cell_rows();
  switch (type) {
    case ColumnType::Bit:
      return map_cells<uint8_t, 8>(rows.bit, cells, count, out);
    case ColumnType::B8:
      return map_cells<uint8_t, 8>(rows.b8, cells, count, out);
    case ColumnType::B16:
      return map_cells<uint16_t, 16>(rows.b16, cells, count, out);
    case ColumnType::B32:
      std::memcpy(out, cells, count * sizeof(uint32_t));
      return;
    default:
      abort_with("to_codeword_field: the type has no GF(2^32) image");
  }
}

template <class T>
std::span<T> CodewordBuffer::symbols() {
  check(type_ == field_type<T>(), "codeword buffer read as another field");
  return {reinterpret_cast<T*>(storage_.data()), len_};
}

template <class T>
std::span<const T> CodewordBuffer::symbols() const {
  check(type_ == field_type<T>(), "codeword buffer read as another field");
  return {reinterpret_cast<const T*>(storage_.data()), len_};
}

template std::span<B32> CodewordBuffer::symbols<B32>();
template std::span<B64> CodewordBuffer::symbols<B64>();
template std::span<B128> CodewordBuffer::symbols<B128>();
template std::span<const B32> CodewordBuffer::symbols<B32>() const;
template std::span<const B64> CodewordBuffer::symbols<B64>() const;
template std::span<const B128> CodewordBuffer::symbols<B128>() const;

void CodewordBuffer::grow(ColumnType type, uint64_t len) {
  const uint64_t bytes = mul_or_abort(len, column_type_bytes(type));
  check(bytes <= UINT64_MAX - (sizeof(Block) - 1), "codeword buffer size overflows");
  type_ = type;
  len_ = len;
  const uint64_t blocks = (bytes + sizeof(Block) - 1) / sizeof(Block);
  if (storage_.capacity() < blocks) {
    storage_ = WipedVector<Block>();
    storage_.reserve(blocks);
    advise_huge_pages(storage_.data(), blocks * sizeof(Block));
  }
  storage_.resize(blocks);
}

CodewordBuffer CodewordBufferPool::alloc_codeword_buffer(ColumnType type, uint64_t len) {
  CodewordBuffer b;
  auto& list = free_[static_cast<uint8_t>(type)];
  if (!list.empty()) {
    b = std::move(list.back());
    list.pop_back();
  }
  b.grow(type, len);
  return b;
}

void CodewordBufferPool::prepare_lane_scratch(size_t workers) {
  if (lane_scratch_.size() < workers) lane_scratch_.resize(workers);
}

CodewordBuffer& CodewordBufferPool::lane_scratch(size_t worker, ColumnType type, uint64_t len) {
  check(worker < lane_scratch_.size(), "lane scratch of an unprepared worker");
  CodewordBuffer& b = lane_scratch_[worker];
  b.grow(type, len);
  return b;
}

void release_codeword_buffers(std::vector<CodewordBuffer>& buffers) {
  if (buffers.size() > 1)
    parallel_for(0, buffers.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) buffers[i] = CodewordBuffer();
    });
  buffers.clear();
}

CodewordBufferPool::~CodewordBufferPool() {
  for (auto& list : free_) release_codeword_buffers(list);
  release_codeword_buffers(lane_scratch_);
}

void CodewordBufferPool::bucket_by_width(std::vector<CodewordBuffer>&& buffers) {
  for (CodewordBuffer& b : buffers) {
    b.storage_.clear();
    b.len_ = 0;
    free_[static_cast<uint8_t>(b.type_)].push_back(std::move(b));
  }
  buffers.clear();
}

namespace {
std::atomic<uint64_t> g_encodings{0};
}  // namespace

uint64_t pooled_table_encodings() { return g_encodings.load(std::memory_order_relaxed); }

Result<EncodedPoolTable> encode_pooled_table(const ColumnTrace& trace, const Config& config,
                                             const Seed& mask_seed, CodewordBufferPool& buffers,
                                             const SlotLayout& layout, bool h_table,
                                             CancelFlag cancel) {
  g_encodings.fetch_add(1, std::memory_order_relaxed);
  if (trace.num_vars() != layout.table_num_vars)
    return ProverError::invariant_violation(WRONG_HEIGHT);
  const SlotCodeShape shape = SlotCodeShape::of(layout, config);
  // n + s <= N, with n + s computed without wrapping.
  if (shape.codeword_len < shape.message_rows ||
      shape.codeword_len - shape.message_rows < shape.support_size)
    return ProverError::invariant_violation(TOO_NARROW);
  const uint64_t expected_columns =
      h_table ? layout.plan.h_unit_count
              : layout.plan.stored_types.size() - layout.plan.blind_columns;
  if (trace.num_columns() != expected_columns)
    return ProverError::invariant_violation(WRONG_COLUMNS);

  EncodedPoolTable out;
  out.segments = shape.segments;
  out.codeword_len = shape.codeword_len;
  const uint64_t slot_count = h_table ? layout.h_slot_count : layout.slot_count();
  if (slot_count == 0) return out;

  const MaskPrg prg(mask_seed);
  const uint32_t log_width = static_cast<uint32_t>(std::countr_zero(shape.codeword_len));
  ZINTRA_TRY_ASSIGN(const std::shared_ptr<const CodewordFftPlan> shared_plan,
                    CodewordFftPlan::shared(log_width));
  const CodewordFftPlan& plan = *shared_plan;

  // Members are checked slot by slot before any work, so the error is always the one of the
  // lowest-numbered failing slot.
  std::vector<std::vector<Member>> members(slot_count);
  std::vector<ColumnType> types(slot_count);
  for (uint64_t j = 0; j < slot_count; ++j) {
    types[j] = h_table ? ColumnType::B128 : layout.slot_types[j];
    ZINTRA_TRY_ASSIGN(members[j], resolve_members(trace, layout, h_table, j, types[j]));
    if ((uint64_t{1} << plan.log_width) != shape.codeword_len)
      return ProverError::invariant_violation(FFT_FAILED);
  }

  const uint64_t len = mul_or_abort(shape.segments, shape.codeword_len);
  CodewordSink* const sink = buffers.sink();
  // With a sink each slot is encoded through a placeholder that only carries its type.
  out.slots.reserve(slot_count);
  for (uint64_t j = 0; j < slot_count; ++j)
    out.slots.push_back(buffers.alloc_codeword_buffer(types[j], sink ? 0 : len));
  if (sink) sink->begin(types, shape.segments, shape.codeword_len);

  if (shape.segments > 1 || sink) buffers.prepare_lane_scratch(pool_threads());
  const bool few = slot_count <= FEW_SEGMENTS && shape.segments <= FEW_SEGMENTS / slot_count &&
                   log_width >= PARALLEL_FFT_MIN_LOG;
  const FftSchedule schedule = few ? FftSchedule::Parallel : FftSchedule::BySize;
  // Every unit of every slot is a job of its own, so a table of few slots of several
  // segments each still spreads over the pool.
  std::vector<std::pair<uint64_t, uint64_t>> units;  // (slot, unit)
  for (uint64_t j = 0; j < slot_count; ++j)
    for (uint64_t u = 0, n = segment_units(shape.segments, slot_lanes(types[j])); u < n; ++u)
      units.emplace_back(j, u);
  CancelPoints points(cancel);
  parallel_for(0, units.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (points.stop()) return;
      const auto [j, u] = units[i];
      encode_unit(SlotJob{shape, plan, prg, j, members[j], schedule}, out.slots[j], buffers, u);
    }
  });
  ZINTRA_TRY(points.status());
  if (sink) out.slots.clear();
  return out;
}

uint64_t encoded_table_bytes(const SlotLayout& layout, const Config& config, bool h_table) {
  const uint64_t slots = h_table ? layout.h_slot_count : layout.slot_count();
  if (slots == 0 || layout.pool_num_vars > 61) return 0;  // the encoder refuses such a pool
  const SlotCodeShape shape = SlotCodeShape::of(layout, config);
  uint64_t symbols;
  if (__builtin_mul_overflow(shape.segments, shape.codeword_len, &symbols)) return UINT64_MAX;
  uint64_t bytes = 0;
  for (uint64_t j = 0; j < slots; ++j) {
    const ColumnType type = h_table ? ColumnType::B128 : layout.slot_types[j];
    uint64_t b;
    if (__builtin_mul_overflow(symbols, column_type_bytes(type), &b)) return UINT64_MAX;
    bytes = saturating_add(bytes, b);
  }
  return bytes;
}

Result<EncodedPoolTable> encode_pool_member(const TracePool& pool, uint64_t i,
                                            CodewordBufferPool& buffers, CancelFlag cancel) {
  const uint64_t tables = pool.table_count();
  check(pool.main != nullptr && pool.seeds != nullptr && pool.config != nullptr &&
            pool.seeds->size() == tables && pool.layouts.size() == tables,
        "trace pool seeds or layouts disagree with its tables");
  const uint64_t t = std::min(i, tables - 1);
  const ColumnTrace& trace = t < pool.chiplets.size() ? pool.chiplets[t] : *pool.main;
  return encode_pooled_table(trace, *pool.config, (*pool.seeds)[t], buffers, pool.layouts[t], false,
                             cancel);
}

}  // namespace zintra
