/*
 * Gives equal labels one shared copy, whose bytes stay at a fixed address while the store's list
 * of copies grows.
 */
#include "statement/label_interner.h"

#include <cstring>

namespace zintra {

std::string_view LabelStore::copy(std::string_view label) {
  auto bytes = std::make_unique<char[]>(label.size());
  if (!label.empty()) std::memcpy(bytes.get(), label.data(), label.size());
  copies_.push_back(std::move(bytes));
  return {copies_.back().get(), label.size()};
}

Result<std::string_view> LabelInterner::intern(std::string_view label) {
  if (label.size() > MAX_LABEL_BYTES) {
    return ProverError::protocol("wire", "label exceeds 256 bytes");
  }
  // Looked up before the total is tested, so a known label still succeeds when the byte budget is
  // used up.
  if (auto it = labels_.find(label); it != labels_.end()) return *it;
  if (total_ + label.size() > MAX_TOTAL_BYTES) {
    return ProverError::protocol("wire", "distinct label bytes exceed 64 KB");
  }
  std::string_view stored = store_->copy(label);
  labels_.insert(stored);
  total_ += label.size();
  return stored;
}

}  // namespace zintra
