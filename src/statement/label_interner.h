// LabelInterner: one copy of each distinct label text of a bundle, within fixed limits.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zintra {

// Storage for the label copies of one prove call. The interner fills it; whoever runs the
// call keeps it alive (through the shared pointer) until the call ends, so the views the
// interner hands out stay valid after the interner itself is gone.
class LabelStore {
 public:
  std::string_view copy(std::string_view label);

 private:
  std::vector<std::unique_ptr<char[]>> copies_;
};

class LabelInterner {
 public:
  static constexpr uint64_t MAX_LABEL_BYTES = 256;
  static constexpr uint64_t MAX_TOTAL_BYTES = 65536;

  explicit LabelInterner(std::shared_ptr<LabelStore> store = std::make_shared<LabelStore>())
      : store_(std::move(store)) {}

  // The interner's copy of `label`, made on first sight. Errors (component "wire") store
  // nothing.
  Result<std::string_view> intern(std::string_view label);

  uint64_t total() const { return total_; }
  const std::shared_ptr<LabelStore>& store() const { return store_; }

 private:
  std::shared_ptr<LabelStore> store_;
  std::set<std::string_view> labels_;  // views into store_, ordered by bytes
  uint64_t total_ = 0;
};

}  // namespace zintra
