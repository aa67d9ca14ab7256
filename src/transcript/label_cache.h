// Transcript labels interned for the life of the process: each distinct label is copied once
// and every later request for the same bytes gets that copy back.
//
// Room for every label the cache may ever hold is reserved when it is built, so storing a label
// allocates only its copy: a failed allocation fails that call alone and leaves the cache as it
// was.
//
// Lock order: the prove lock, then the label lock. The label lock is held only inside
// `intern` and never while pool work runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zintra {

// The stored copy of a label, or the reason it was refused (code 1 at the C boundary).
struct InternedLabel {
  std::span<const uint8_t> bytes;  // lives as long as the cache that stored it
  std::string refusal;             // empty when the label was interned

  bool ok() const { return refusal.empty(); }
};

class LabelCache {
 public:
  static constexpr size_t MAX_LABELS = 1024;

  // Makes the stored copy of a label; a test may pass one that fails.
  using CopyFn = std::unique_ptr<uint8_t[]> (*)(std::span<const uint8_t> label);

  LabelCache();
  explicit LabelCache(CopyFn copy);
  LabelCache(const LabelCache&) = delete;
  LabelCache& operator=(const LabelCache&) = delete;

  // Returns the stored copy of `label` (byte-for-byte equal, the empty label included),
  // storing it first if it is new. A new label is refused once MAX_LABELS are stored; stored
  // ones are still served. A copy that cannot be made throws out of this call and stores
  // nothing.
  InternedLabel intern(std::span<const uint8_t> label);

  size_t size();

 private:
  struct Stored {
    std::unique_ptr<uint8_t[]> copy;
    size_t size = 0;

    std::string_view key() const;
    std::span<const uint8_t> bytes() const { return {copy.get(), size}; }
  };

  CopyFn copy_;
  std::mutex mu_;
  std::vector<Stored> labels_;  // ordered by bytes; capacity MAX_LABELS from construction
};

// The process-wide cache: created empty on first use, never destroyed, so its copies stay
// valid until the process ends. A creation that fails is tried again by the next call.
InternedLabel intern_transcript_label(std::span<const uint8_t> label);

// Test hook: the process-wide cache makes its copies with `copy` while it is set (nullptr
// restores the library's own).
void set_label_copy_for_testing(LabelCache::CopyFn copy);

}  // namespace zintra
