// VirtualExpander: the map from a table's physical columns to its virtual columns, and the
// builder every expander is made with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "field/column_type.h"
#include "multilinear/column_trace.h"
#include "multilinear/poly_variant.h"

namespace zintra {

enum class ExpansionKind : uint8_t { ExpandBits = 0, PassThrough = 1, ControlBits = 2 };

struct ExpansionEntry {
  ExpansionKind kind = ExpansionKind::PassThrough;
  ColumnType storage = ColumnType::Bit;  // Bit for ControlBits
  uint64_t count = 0;                    // physical columns read
  uint64_t phy_col_start = 0;
  uint64_t row_offset = 0;  // byte offset of phy_col_start inside one stored row
  bool reused = false;      // reads columns an earlier fresh entry declared

  // Virtual columns the entry yields: count, or count * w bits for ExpandBits.
  uint64_t virtual_width() const;
};

// Planning view of an entry, kinds numbered like the bundle's expansion kinds.
enum class PlannedKind : uint8_t {
  ExpandBits = 0,
  PassThrough = 1,
  ControlBits = 2,
  ReusePassThrough = 3,
  ReuseExpandBits = 4,
};

struct PlannedEntry {
  PlannedKind kind = PlannedKind::PassThrough;
  std::optional<ColumnType> storage;  // none for ControlBits
  uint64_t first = 0;  // count for fresh entries and ControlBits, phy_col_start for reused
  uint64_t count = 0;
  bool operator==(const PlannedEntry&) const = default;
};

struct VirtualExpander {
  std::vector<ExpansionEntry> entries;
  std::vector<ColumnType> virtual_layout;
  uint64_t virtual_count = 0;
  uint64_t physical_count = 0;  // declared by fresh entries
  uint64_t row_bytes = 0;       // byte width of one stored row of those columns

  std::vector<PlannedEntry> plan_entries() const;

  // One source per virtual column, in virtual order, viewing the trace's own buffers; a
  // trace may hold more columns than the entries read. ("virtual_expand")
  Result<std::vector<PolyVariant>> expand(std::span<const ColumnData> columns) const;
};

// One Column source per trace column, for tables without an expander.
std::vector<PolyVariant> physical_sources(std::span<const ColumnData> columns);

// The expander's expand() when the table has one, physical_sources() otherwise.
Result<std::vector<PolyVariant>> table_sources(const std::optional<VirtualExpander>& expander,
                                               std::span<const ColumnData> columns);

// Pass-by-value builder keeping the first error: once an operation fails, later ones change
// nothing and build() returns that error.
class VirtualExpanderBuilder {
 public:
  // Upper bound on a table's virtual columns. The bundle's 32-bit counts could otherwise ask
  // for layouts of hundreds of gigabytes.
  static constexpr uint64_t MAX_VIRTUAL_COLUMNS = uint64_t{1} << 24;

  VirtualExpanderBuilder& expand_bits(uint64_t count, ColumnType storage);
  VirtualExpanderBuilder& control_bits(uint64_t count);
  VirtualExpanderBuilder& pass_through(uint64_t count, ColumnType storage);
  VirtualExpanderBuilder& reuse_expand_bits(uint64_t phy_col_start, uint64_t count);
  VirtualExpanderBuilder& reuse_pass_through(uint64_t phy_col_start, uint64_t count);

  // Consumes the builder's contents.
  Result<VirtualExpander> build();

  const std::optional<ProverError>& error() const { return error_; }
  uint64_t virtual_count() const { return ex_.virtual_count; }
  uint64_t physical_count() const { return ex_.physical_count; }

 private:
  bool fail(const char* message);
  bool reserve_virtual(uint64_t count, uint64_t per_column);
  void append(ExpansionEntry e, ColumnType virtual_type, uint64_t per_column);
  const ExpansionEntry* find_source(uint64_t a, uint64_t count, const char* exceeds_message,
                                    uint64_t* source_start);

  VirtualExpander ex_;
  std::optional<ProverError> error_;
};

}  // namespace zintra
