#include "transcript/label_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zintra {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(LabelCacheTest, StoresOneCopyPerDistinctLabel) {
  LabelCache cache;
  std::string label = "zintra-demo";
  const InternedLabel first = cache.intern(bytes_of(label));
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first.bytes.data(), reinterpret_cast<const uint8_t*>(label.data()));
  label[0] = 'Z';  // the caller's buffer changes; the stored copy does not
  EXPECT_EQ(text_of(first.bytes), "zintra-demo");

  const std::string again = "zintra-demo";
  EXPECT_EQ(cache.intern(bytes_of(again)).bytes.data(), first.bytes.data());

  // Prefixes, extensions and embedded zero bytes are distinct labels.
  const std::string others[] = {"zintra-dem", "zintra-demo ", std::string("zintra-demo\0", 12), ""};
  for (const std::string& o : others) {
    const InternedLabel got = cache.intern(bytes_of(o));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(text_of(got.bytes), o);
    EXPECT_NE(got.bytes.data(), first.bytes.data());
  }
  EXPECT_EQ(cache.size(), 5u);
}

TEST(LabelCacheTest, RefusesTheLabelAfterTheLast) {
  LabelCache cache;
  std::vector<std::string> labels = {""};  // the empty label counts like any other
  for (int i = 1; i < 1024; ++i) labels.push_back("label-" + std::to_string(i));
  std::vector<const uint8_t*> stored;
  for (const std::string& l : labels) {
    const InternedLabel got = cache.intern(bytes_of(l));
    ASSERT_TRUE(got.ok()) << l << ": " << got.refusal;
    stored.push_back(got.bytes.data());
  }
  ASSERT_EQ(cache.size(), 1024u);

  const InternedLabel refused = cache.intern(bytes_of("label-1024"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal, "transcript label cache exhausted (1024 distinct labels)");
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_FALSE(cache.intern(bytes_of("label-1025")).ok());
  EXPECT_EQ(cache.size(), 1024u);

  // Every stored label is still served, with its original copy.
  for (const size_t i : {size_t{0}, size_t{1}, size_t{512}, size_t{1023}}) {
    const InternedLabel got = cache.intern(bytes_of(labels[i]));
    ASSERT_TRUE(got.ok()) << labels[i];
    EXPECT_EQ(got.bytes.data(), stored[i]);
    EXPECT_EQ(text_of(got.bytes), labels[i]);
  }
}

// Copies labels as the cache does, except while `g_failing_copies` is above zero: each such
// call counts it down and fails as an exhausted allocator would.
std::atomic<int> g_failing_copies{0};
std::unique_ptr<uint8_t[]> copy_unless_failing(std::span<const uint8_t> label) {
  if (g_failing_copies.fetch_sub(1) > 0) throw std::bad_alloc();
  auto copy = std::make_unique<uint8_t[]>(label.size());
  if (!label.empty()) std::memcpy(copy.get(), label.data(), label.size());
  return copy;
}

TEST(LabelCacheTest, AFailedCopyFailsOnlyItsCall) {
  LabelCache cache(copy_unless_failing);
  g_failing_copies = 0;
  const InternedLabel a = cache.intern(bytes_of("a"));
  const InternedLabel c = cache.intern(bytes_of("c"));
  ASSERT_TRUE(a.ok() && c.ok());

  g_failing_copies = 2;
  for (const char* label : {"b", "b"})
    EXPECT_THROW((void)cache.intern(bytes_of(label)), std::bad_alloc);
  EXPECT_EQ(cache.size(), 2u);
  // Stored labels need no copy: served while the allocator still fails, then after.
  g_failing_copies = 1;
  EXPECT_EQ(cache.intern(bytes_of("a")).bytes.data(), a.bytes.data());
  EXPECT_EQ(cache.intern(bytes_of("c")).bytes.data(), c.bytes.data());
  EXPECT_THROW((void)cache.intern(bytes_of("")), std::bad_alloc);

  // With memory back the failed labels are stored, between the others, and kept.
  g_failing_copies = 0;
  const InternedLabel b = cache.intern(bytes_of("b"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(text_of(b.bytes), "b");
  EXPECT_TRUE(cache.intern(bytes_of("")).ok());
  EXPECT_EQ(cache.size(), 4u);
  for (const auto& [label, stored] : {std::pair{"a", a}, std::pair{"b", b}, std::pair{"c", c}}) {
    const InternedLabel got = cache.intern(bytes_of(label));
    EXPECT_EQ(got.bytes.data(), stored.bytes.data()) << label;
    EXPECT_EQ(text_of(got.bytes), label);
  }
}

TEST(LabelCacheTest, ConcurrentCallersShareCopies) {
  LabelCache cache;
  constexpr int THREADS = 4, LABELS = 200;
  std::vector<std::vector<const uint8_t*>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LABELS; ++i) {
        const std::string l = "shared-" + std::to_string((i * 7 + t * 13) % LABELS);
        seen[t].push_back(cache.intern(bytes_of(l)).bytes.data());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(cache.size(), static_cast<size_t>(LABELS));
  for (int i = 0; i < LABELS; ++i) {
    const std::string l = "shared-" + std::to_string(i);
    const uint8_t* p = cache.intern(bytes_of(l)).bytes.data();
    for (int t = 0; t < THREADS; ++t) {
      // Thread t asked for label i at step s with (s*7 + t*13) % LABELS == i.
      for (int s = 0; s < LABELS; ++s) {
        if ((s * 7 + t * 13) % LABELS == i) {
          EXPECT_EQ(seen[t][s], p) << l;
        }
      }
    }
  }
}

TEST(LabelCacheTest, ProcessWideCacheKeepsItsCopies) {
  const std::string label = "process-wide label";
  const InternedLabel a = intern_transcript_label(bytes_of(label));
  const InternedLabel b = intern_transcript_label(bytes_of(std::string(label)));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.bytes.data(), b.bytes.data());
  EXPECT_EQ(text_of(a.bytes), label);
}

}  // namespace
}  // namespace zintra
