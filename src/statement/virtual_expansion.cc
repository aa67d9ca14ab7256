/*
 * Turns the stored columns of a trace into one polynomial source per virtual column. expand runs
 * expand_entry over the entries twice, first without an output to check them and then with one to
 * append sources in entry order. Tables without an expander get one source per stored column
 * instead. The sources point into the trace's buffers, which must therefore outlive them.
 */
#include "statement/virtual_expander.h"

namespace zintra {
namespace {

ProverError expand_error(const char* message) {
  return ProverError::protocol("virtual_expand", message);
}

const char* missing_message(ExpansionKind kind) {
  switch (kind) {
    case ExpansionKind::PassThrough:
      return "missing physical column for PassThrough";
    case ExpansionKind::ControlBits:
      return "missing physical column for ControlBits";
    case ExpansionKind::ExpandBits:
      return "missing physical column for ExpandBits";
  }
  unreachable("missing_message");
}

// Indexed by ColumnType code.
constexpr const char* PASS_THROUGH_MISMATCH[6] = {
    "PassThrough Bit: column type mismatch", "PassThrough B8: column type mismatch",
    "PassThrough B16: column type mismatch", "PassThrough B32: column type mismatch",
    "PassThrough B64: column type mismatch", "PassThrough B128: column type mismatch",
};
// Also indexed by ColumnType code. A null marks a type that has no bit expansion, and expand_entry
// uses it as that test.
constexpr const char* EXPAND_BITS_MISMATCH[6] = {
    nullptr,
    "ExpandBits B8: column type mismatch",
    "ExpandBits B16: column type mismatch",
    "ExpandBits B32: column type mismatch",
    "ExpandBits B64: column type mismatch",
    nullptr,
};

PolyVariant column_source(const ColumnData& c) {
  return PolyVariant::Column(c.col_type(), c.data(), c.len());
}

// Checks one entry against the trace and, given `out`, appends its sources.
Status expand_entry(const ExpansionEntry& e, std::span<const ColumnData> columns,
                    std::vector<PolyVariant>* out) {
  // A start past the end counts as nothing available instead of underflowing: with 5 columns, a
  // start of 3 leaves 2 and a start of 7 leaves 0.
  uint64_t available = e.phy_col_start < columns.size() ? columns.size() - e.phy_col_start : 0;
  // Has to precede subspan, whose behaviour is undefined for a range outside the span.
  if (e.count > available) return expand_error(missing_message(e.kind));
  std::span<const ColumnData> read = columns.subspan(e.phy_col_start, e.count);
  auto storage_code = static_cast<uint8_t>(e.storage);
  switch (e.kind) {
    case ExpansionKind::PassThrough:
      for (const ColumnData& c : read) {
        if (c.col_type() != e.storage) return expand_error(PASS_THROUGH_MISMATCH[storage_code]);
        if (out) out->push_back(column_source(c));
      }
      return {};
    case ExpansionKind::ControlBits:
      for (const ColumnData& c : read) {
        if (c.col_type() != ColumnType::Bit) return expand_error("control column must be Bit");
        if (out) out->push_back(column_source(c));
      }
      return {};
    case ExpansionKind::ExpandBits: {
      // Tested ahead of the loop, so an entry of zero columns with an unsuitable storage type is
      // refused too.
      if (EXPAND_BITS_MISMATCH[storage_code] == nullptr) {
        return expand_error("ExpandBits requires B8/B16/B32/B64");
      }
      uint64_t w = column_type_bits(e.storage);
      for (const ColumnData& c : read) {
        if (c.col_type() != e.storage) return expand_error(EXPAND_BITS_MISMATCH[storage_code]);
        // Without an output the loop body never runs, but the type test above still does. Bits of
        // one column stay together, lowest index first: bit 3 of an entry's second B8 column is
        // its source 8 + 3 = 11.
        for (uint64_t b = 0; out && b < w; ++b) {
          out->push_back(PolyVariant::ExpandBit(e.storage, b, c.data(), c.len()));
        }
      }
      return {};
    }
  }
  unreachable("expand_entry");
}

}  // namespace

Result<std::vector<PolyVariant>> VirtualExpander::expand(
    std::span<const ColumnData> columns) const {
  // Check every entry before reserving, so a trace that cannot back the layout costs no
  // allocation of its size.
  for (const ExpansionEntry& e : entries) ZINTRA_TRY(expand_entry(e, columns, nullptr));
  std::vector<PolyVariant> out;
  out.reserve(virtual_count);
  // Same entries and columns as the checking pass, so the outcome is the same and no partial list
  // is returned.
  for (const ExpansionEntry& e : entries) ZINTRA_TRY(expand_entry(e, columns, &out));
  return out;
}

std::vector<PolyVariant> physical_sources(std::span<const ColumnData> columns) {
  std::vector<PolyVariant> out;
  out.reserve(columns.size());
  for (const ColumnData& c : columns) out.push_back(column_source(c));
  return out;
}

Result<std::vector<PolyVariant>> table_sources(const std::optional<VirtualExpander>& expander,
                                               std::span<const ColumnData> columns) {
  // Type and count checks come with the expander; the other path takes the columns as they are.
  if (expander) return expander->expand(columns);
  return physical_sources(columns);
}

}  // namespace zintra
