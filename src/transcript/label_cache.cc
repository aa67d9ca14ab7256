/*
 * Keeps one owned copy per distinct byte string in a sorted vector, searched by bisection under a
 * mutex. A hit returns the stored bytes; a miss makes a copy and inserts it at the position the
 * search found. The process-wide instance copies through a replaceable function pointer.
 */
#include "transcript/label_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace zintra {
namespace {

std::unique_ptr<uint8_t[]> copy_label(std::span<const uint8_t> label) {
  auto copy = std::make_unique_for_overwrite<uint8_t[]>(label.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!label.empty()) std::memcpy(copy.get(), label.data(), label.size());
  return copy;
}

// The process-wide cache's copy: copy_label unless a test replaced it.
std::atomic<LabelCache::CopyFn> g_test_copy{nullptr};

// The hook is loaded on every copy, so changing it affects a cache that already exists. Labels
// already stored are returned without reaching it.
std::unique_ptr<uint8_t[]> shared_copy(std::span<const uint8_t> label) {
  const LabelCache::CopyFn copy = g_test_copy.load(std::memory_order_acquire);
  return copy != nullptr ? copy(label) : copy_label(label);
}

std::string_view as_key(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string_view LabelCache::Stored::key() const { return as_key(copy.get(), size); }

LabelCache::LabelCache() : LabelCache(copy_label) {}

LabelCache::LabelCache(CopyFn copy) : copy_(copy) { labels_.reserve(MAX_LABELS); }

InternedLabel LabelCache::intern(std::span<const uint8_t> label) {
  const std::string_view key = as_key(label.data(), label.size());
  std::lock_guard<std::mutex> lock(mu_);
  // The search yields both the possible match and the insertion point: with "a" and "c" stored,
  // "b" lands on "c" and is inserted before it.
  const auto at = std::lower_bound(labels_.begin(), labels_.end(), key,
                                   [](const Stored& s, std::string_view k) { return s.key() < k; });
  if (at != labels_.end() && at->key() == key) return {at->bytes(), {}};
  // Tested after the lookup, so a full cache still finds its stored labels.
  if (labels_.size() >= MAX_LABELS) {
    return {
        {},
        "transcript label cache exhausted (" + std::to_string(MAX_LABELS) + " distinct labels)"};
  }
  // The copy is the call's only allocation: the insertion stays within the reserved room and
  // moves only pointers, so it cannot throw once the copy exists.
  Stored stored{copy_(label), label.size()};
  // Insertion shifts the records but not the heap buffers they own, so spans returned earlier stay
  // valid.
  return {labels_.insert(at, std::move(stored))->bytes(), {}};
}

size_t LabelCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return labels_.size();
}

InternedLabel intern_transcript_label(std::span<const uint8_t> label) {
  static LabelCache* const cache = new LabelCache(shared_copy);
  return cache->intern(label);
}

void set_label_copy_for_testing(LabelCache::CopyFn copy) {
  g_test_copy.store(copy, std::memory_order_release);
}

}  // namespace zintra
