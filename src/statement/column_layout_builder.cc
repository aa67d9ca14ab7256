/*
 * Builds a physical column layout and the matching expander entries side by side. Plain columns
 * collect in a pending run, which is flushed before any other kind of entry so that entries keep
 * the order in which virtual indices were handed out.
 */
#include "statement/column_layout_builder.h"

namespace zintra {

// Does nothing without a pending run, so repeated calls are harmless.
void ColumnLayoutBuilder::flush_run() {
  if (!run_type_) return;
  if (*run_type_ == ColumnType::Bit) {
    expander_.control_bits(run_count_);
  } else {
    expander_.pass_through(run_count_, *run_type_);
  }
  run_type_.reset();
  run_count_ = 0;
}

// Pushing 3 and then 2 columns of one type returns {0, 3} and {3, 2} but leaves one run of 5.
ColRange ColumnLayoutBuilder::push_columns(uint64_t n, ColumnType type) {
  column_layout_.insert(column_layout_.end(), n, type);
  ColRange r{width_, n};
  width_ += n;
  if (run_type_ == type) {
    run_count_ += n;
  } else {
    flush_run();
    run_type_ = type;
    run_count_ = n;
  }
  return r;
}

// With width 5 and 3 physical columns so far, 2 B32 words get base 5, bit_count 64 and word_start
// 3, and the width becomes 69.
Packed ColumnLayoutBuilder::push_packed(uint64_t n, ColumnType storage) {
  flush_run();
  uint64_t p = column_layout_.size();
  column_layout_.insert(column_layout_.end(), n, storage);
  uint64_t stride = column_type_bits(storage);  // 32 for B32, 64 for B64
  Packed packed{width_, stride * n, p, n, stride};
  width_ += stride * n;
  expander_.expand_bits(n, storage);
  return packed;
}

// Adds virtual columns only; column_layout_ does not grow.
ColRange ColumnLayoutBuilder::reuse(uint64_t first, uint64_t n) {
  flush_run();
  ColRange r{width_, n};
  width_ += n;
  expander_.reuse_pass_through(first, n);
  return r;
}

Result<ColumnLayout> ColumnLayoutBuilder::finish() {
  flush_run();
  ZINTRA_TRY_ASSIGN(VirtualExpander expander, expander_.build());
  if (expander.virtual_count != width_) {
    return ProverError::protocol("circuit",
                                 "expander virtual width diverged from declared columns");
  }
  // Moves the layout out, so the builder is spent after success.
  return ColumnLayout{std::move(column_layout_), std::move(expander)};
}

void push_namespace_separator(std::string& text) { text += "::"; }

}  // namespace zintra
