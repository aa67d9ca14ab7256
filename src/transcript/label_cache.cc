#include "transcript/label_cache.h"

#include <cstring>
#include <utility>

#include "core/abort.h"

namespace zintra {
namespace {

std::unique_ptr<uint8_t[]> copy_label(std::span<const uint8_t> label) {
  auto copy = std::make_unique_for_overwrite<uint8_t[]>(label.size());
  if (!label.empty()) std::memcpy(copy.get(), label.data(), label.size());
  return copy;
}

std::string_view as_key(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

LabelCache::LabelCache() : LabelCache(copy_label) {}

LabelCache::LabelCache(CopyFn copy) : copy_(copy) {}

InternedLabel LabelCache::intern(std::span<const uint8_t> label) {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_) abort_with("label intern poisoned");
  try {
    if (!index_.empty()) {
      const auto found = index_.find(as_key(label.data(), label.size()));
      if (found != index_.end()) {
        return {{reinterpret_cast<const uint8_t*>(found->data()), found->size()}, {}};
      }
    }
    if (index_.size() >= MAX_LABELS) {
      return {
          {},
          "transcript label cache exhausted (" + std::to_string(MAX_LABELS) + " distinct labels)"};
    }
    // The copy is owned before it is indexed, so a failure leaves no dangling key.
    copies_.push_back(copy_(label));
    const uint8_t* stored = copies_.back().get();
    index_.insert(as_key(stored, label.size()));
    return {{stored, label.size()}, {}};
  } catch (...) {
    // A holder that ended abnormally may have left the cache half-updated.
    poisoned_ = true;
    throw;
  }
}

size_t LabelCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.size();
}

InternedLabel intern_transcript_label(std::span<const uint8_t> label) {
  static LabelCache* const cache = new LabelCache();
  return cache->intern(label);
}

}  // namespace zintra
