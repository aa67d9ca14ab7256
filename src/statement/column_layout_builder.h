// ColumnLayoutBuilder: declares a chiplet's columns group by group and yields its physical
// layout and VirtualExpander. Consecutive plain columns of one type share one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "field/column_type.h"
#include "statement/col_range.h"
#include "statement/virtual_expander.h"

namespace zintra {

struct ColumnLayout {
  std::vector<ColumnType> column_layout;  // one type per committed column
  VirtualExpander expander;
};

class ColumnLayoutBuilder {
 public:
  ColRange push_columns(uint64_t n, ColumnType type);
  // n B32 words committed packed, used bit by bit.
  Packed push_packed_words(uint64_t n) { return push_packed(n, ColumnType::B32); }
  // n words of `storage` (B32 or B64) committed packed, used bit by bit.
  Packed push_packed(uint64_t n, ColumnType storage);
  // Presents already declared physical columns once more as whole values.
  ColRange reuse(uint64_t first, uint64_t n);
  void flush_run();

  // Flushes the pending run and builds the expander. Its first error is returned unchanged;
  // a virtual width that differs from the expander's is ("circuit", "expander virtual width
  // diverged from declared columns").
  Result<ColumnLayout> finish();

  uint64_t virtual_width() const { return width_; }
  uint64_t physical_count() const { return column_layout_.size(); }
  const VirtualExpanderBuilder& expander() const { return expander_; }

 private:
  VirtualExpanderBuilder expander_;
  std::vector<ColumnType> column_layout_;
  std::optional<ColumnType> run_type_;  // pending plain columns, not yet an entry
  uint64_t run_count_ = 0;
  uint64_t width_ = 0;
};

// Appends "::", turning a chiplet name into its bus-id namespace prefix.
void push_namespace_separator(std::string& text);

}  // namespace zintra
