/*
 * Builds the entry list that maps stored columns to virtual ones, and derives the planning view of
 * that list. A builder operation stops if an error is held, validates its arguments, reserves
 * virtual room and then calls append, which moves the layout and the totals together. Fresh
 * entries start at the current physical totals; reuse entries locate the fresh entry that declared
 * their columns and take type and byte offset from it.
 */
#include "statement/virtual_expander.h"

namespace zintra {
namespace {

constexpr const char* COMPONENT = "virtual_expand";
constexpr const char* EXPAND_BITS_STORAGE = "ExpandBits requires B8/B16/B32/B64";

bool is_packed(ColumnType t) {
  return t == ColumnType::B8 || t == ColumnType::B16 || t == ColumnType::B32 ||
         t == ColumnType::B64;
}

}  // namespace

// Two B32 columns under ExpandBits yield 2 * 32 = 64 virtual columns; under the other kinds they
// yield 2.
uint64_t ExpansionEntry::virtual_width() const {
  return kind == ExpansionKind::ExpandBits ? count * column_type_bits(storage) : count;
}

std::vector<PlannedEntry> VirtualExpander::plan_entries() const {
  std::vector<PlannedEntry> out;
  out.reserve(entries.size());
  for (const ExpansionEntry& e : entries) {
    PlannedEntry p;
    p.count = e.count;
    // The meaning of first depends on the entry: a fresh one repeats its count here, a reused one
    // gives its starting physical column.
    p.first = e.reused ? e.phy_col_start : e.count;
    p.storage = e.storage;
    switch (e.kind) {
      case ExpansionKind::ExpandBits:
        p.kind = e.reused ? PlannedKind::ReuseExpandBits : PlannedKind::ExpandBits;
        break;
      case ExpansionKind::PassThrough:
        p.kind = e.reused ? PlannedKind::ReusePassThrough : PlannedKind::PassThrough;
        break;
      case ExpansionKind::ControlBits:
        p.kind = PlannedKind::ControlBits;
        p.storage.reset();
        break;
    }
    out.push_back(p);
  }
  return out;
}

// Returns false so that a checking helper can record the error and report failure in one
// statement.
bool VirtualExpanderBuilder::fail(const char* message) {
  error_ = ProverError::protocol(COMPONENT, message);
  return false;
}

// Must succeed before append, which multiplies without a test. Dividing the room avoids a product
// that could wrap: with 100 columns left and 64 per column the limit is 1, so a count of 2 is
// refused.
bool VirtualExpanderBuilder::reserve_virtual(uint64_t count, uint64_t per_column) {
  uint64_t room = MAX_VIRTUAL_COLUMNS - ex_.virtual_count;
  if (count > room / per_column) {
    static_assert(MAX_VIRTUAL_COLUMNS == 16777216);
    return fail("virtual column count exceeds 16777216");
  }
  return true;
}

void VirtualExpanderBuilder::append(ExpansionEntry e, ColumnType virtual_type,
                                    uint64_t per_column) {
  uint64_t width = e.count * per_column;
  ex_.virtual_layout.insert(ex_.virtual_layout.end(), width, virtual_type);
  ex_.virtual_count += width;
  // Reused entries widen the virtual layout but store nothing new, so the physical totals stay put
  // and later fresh entries keep their right offsets.
  if (!e.reused) {
    ex_.physical_count += e.count;
    ex_.row_bytes += e.count * column_type_bytes(e.storage);
  }
  ex_.entries.push_back(e);
}

VirtualExpanderBuilder& VirtualExpanderBuilder::expand_bits(uint64_t count, ColumnType storage) {
  if (error_) return *this;
  if (!is_packed(storage)) {
    fail(EXPAND_BITS_STORAGE);
    return *this;
  }
  uint64_t w = column_type_bits(storage);
  if (!reserve_virtual(count, w)) return *this;
  // Start and offset are the totals before append advances them, which places the new columns
  // right after those already declared.
  append({ExpansionKind::ExpandBits, storage, count, ex_.physical_count, ex_.row_bytes, false},
         ColumnType::Bit, w);
  return *this;
}

VirtualExpanderBuilder& VirtualExpanderBuilder::control_bits(uint64_t count) {
  if (error_ || !reserve_virtual(count, 1)) return *this;
  append({ExpansionKind::ControlBits, ColumnType::Bit, count, ex_.physical_count, ex_.row_bytes,
          false},
         ColumnType::Bit, 1);
  return *this;
}

VirtualExpanderBuilder& VirtualExpanderBuilder::pass_through(uint64_t count, ColumnType storage) {
  if (error_ || !reserve_virtual(count, 1)) return *this;
  append({ExpansionKind::PassThrough, storage, count, ex_.physical_count, ex_.row_bytes, false},
         storage, 1);
  return *this;
}

// Finds the one fresh entry that holds the whole range a .. a + count, since a reuse entry has a
// single storage type and byte offset. A range spanning two fresh entries is refused even if their
// types agree. source_start is written on success alone.
const ExpansionEntry* VirtualExpanderBuilder::find_source(uint64_t a, uint64_t count,
                                                          const char* exceeds_message,
                                                          uint64_t* source_start) {
  // Subtracting after the first test keeps a + count from wrapping, here and in the loop below.
  if (a > ex_.physical_count || count > ex_.physical_count - a) {
    fail(exceeds_message);
    return nullptr;
  }
  uint64_t c = 0;
  for (const ExpansionEntry& e : ex_.entries) {
    // Reused entries declare no columns; counting them would push c away from the physical
    // numbering.
    if (e.reused) continue;
    if (c <= a && a + count <= c + e.count) {
      *source_start = c;
      return &e;
    }
    c += e.count;
  }
  fail("reuse: source columns not found in any single fresh entry");
  return nullptr;
}

VirtualExpanderBuilder& VirtualExpanderBuilder::reuse_expand_bits(uint64_t a, uint64_t count) {
  if (error_) return *this;
  uint64_t c = 0;
  const ExpansionEntry* src =
      find_source(a, count, "reuse_expand_bits: range exceeds declared physical columns", &c);
  if (src == nullptr) return *this;
  if (src->kind == ExpansionKind::ControlBits || !is_packed(src->storage)) {
    fail(EXPAND_BITS_STORAGE);
    return *this;
  }
  // src points into the entry vector, which append may reallocate, so type and offset are copied
  // out before the call.
  ColumnType storage = src->storage;
  // For a B32 source starting at column 2 and byte 8, reusing from column 4 gives 8 + (4 - 2) * 4
  // = 16.
  uint64_t offset = src->row_offset + (a - c) * column_type_bytes(storage);
  uint64_t w = column_type_bits(storage);
  if (!reserve_virtual(count, w)) return *this;
  append({ExpansionKind::ExpandBits, storage, count, a, offset, true}, ColumnType::Bit, w);
  return *this;
}

VirtualExpanderBuilder& VirtualExpanderBuilder::reuse_pass_through(uint64_t a, uint64_t count) {
  if (error_) return *this;
  uint64_t c = 0;
  const ExpansionEntry* src =
      find_source(a, count, "reuse_pass_through: range exceeds declared physical columns", &c);
  if (src == nullptr) return *this;
  ColumnType storage = src->kind == ExpansionKind::ControlBits ? ColumnType::Bit : src->storage;
  uint64_t offset = src->row_offset + (a - c) * column_type_bytes(storage);
  if (!reserve_virtual(count, 1)) return *this;
  append({ExpansionKind::PassThrough, storage, count, a, offset, true}, storage, 1);
  return *this;
}

Result<VirtualExpander> VirtualExpanderBuilder::build() {
  if (error_) {
    // The partial layout is dropped, while the error stays and a repeated call returns it again.
    ex_ = VirtualExpander{};
    return *error_;
  }
  return std::move(ex_);
}

}  // namespace zintra
