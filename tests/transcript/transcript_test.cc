/*
 * Checks Transcript in two ways: against fixed digests of hand-built byte strings, which pin the
 * encoding of the absorb forms, and against a second transcript driven through equivalent calls. A
 * squeeze depends on everything absorbed before it, so one equal squeeze vouches for the whole
 * history. It also feeds its label and output back into the state, so two transcripts being
 * compared must make the same squeezes in the same order or later comparisons fail.
 */
#include "transcript/transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/abort.h"
#include "field/basis.h"

namespace zintra {
namespace {

// Expected values are the first 16 bytes of b3sum digests of hand-built byte strings.

std::string hex(const std::array<uint8_t, 16>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    // The high half of the byte comes first: 0x4a gives '4' (0x4a >> 4), then 'a' (0x4a & 15 is
    // 10).
    s.push_back(DIGITS[b >> 4]);
    s.push_back(DIGITS[b & 15]);
  }
  return s;
}

B128 from_bytes(const std::array<uint8_t, 16>& b) {
  B128 e;
  for (int i = 0; i < 8; ++i) {
    // Little-endian in both halves: byte 0 is the lowest of lo and byte 8 the lowest of hi. The
    // widening to uint64_t comes before the shift, which reaches 56 bits and would overflow an
    // int.
    e.lo |= uint64_t{b[i]} << (8 * i);
    e.hi |= uint64_t{b[8 + i]} << (8 * i);
  }
  return e;
}

// The first argument is the low half, so E1 is absorbed as ef cd ab and so on. Its bytes all
// differ, which makes swapped halves or a reversed byte order show up in the digest.
const B128 E1(0x0123456789abcdef, 0xfedcba9876543210);
const B128 E2(1, 0);
const B128 E3(0, 0x8000000000000000);

TEST(TranscriptTest, SqueezesOfAFreshTranscript) {
  Transcript t;
  // BLAKE3("alpha"), then BLAKE3("alpha" || first output || "alpha").
  EXPECT_EQ(hex(t.squeeze("alpha")), "644a9bc57c6063e2ba4028fa73ed5851");
  EXPECT_EQ(hex(t.squeeze("alpha")), "d642f4bb0e153fbdf76d928efbe1d230");
}

TEST(TranscriptTest, AbsorbFormsByteForByte) {
  std::array<uint8_t, 32> id;
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i);
  const std::vector<B128> two = {E1, E2}, three = {E1, E2, E3};
  struct Case {
    const char* name;
    std::function<void(Transcript&)> absorb;
    const char* squeeze_s;  // the squeeze under "s" after the absorb
  } cases[] = {
      // "zintra-transcript-v1" || "ab"
      {"raw",
       [](Transcript& t) {
         t.absorb_raw("zintra-transcript-v1");
         t.absorb_raw(std::string_view("ab"));
       },
       "a2cc65acf3e8f2bc6b2ef7b71400c76b"},
      // "num_rows" || 08 07 06 05 04 03 02 01
      {"u64", [](Transcript& t) { t.absorb_u64("num_rows", 0x0102030405060708); },
       "b0485cfd536afc267cef0a2e6c742eb1"},
      // "program_id" || u64le(32) || 00 01 .. 1f
      {"bytes", [&](Transcript& t) { t.absorb_bytes("program_id", id); },
       "cc0f6b52e551b7307476b10f8cb3c743"},
      // "chiplet_name" || eight zero bytes
      {"empty bytes", [](Transcript& t) { t.absorb_bytes("chiplet_name", {}); },
       "7420cc8953b8ad051ea223d5e863d698"},
      // "chiplet_bnd_const" || ef cd ab 89 67 45 23 01 10 32 54 76 98 ba dc fe
      {"element", [](Transcript& t) { t.absorb_element("chiplet_bnd_const", E1); },
       "9b76af17b5f0640efcf5fbbbc8a43bfb"},
      // "public_input" || E1 || "public_input" || E2
      {"elements", [&](Transcript& t) { t.absorb_elements("public_input", two); },
       "50cac95c2d02b6c4681a7843b1173010"},
      // "round_poly" || u64le(3) || E1 || E2 || E3
      {"element vec", [&](Transcript& t) { t.absorb_element_vec("round_poly", three); },
       "8c8b9ebb35a9d6586165c312b7738730"},
      // "round_poly" || eight zero bytes
      {"empty element vec", [](Transcript& t) { t.absorb_element_vec("round_poly", {}); },
       "b36457201cb9ad99cf2718201fe48549"},
      // nothing at all
      {"empty elements", [](Transcript& t) { t.absorb_elements("public_input", {}); },
       "3d1d92230feb6db469532f26d9e2d7ab"},
  };
  // Each case starts from a fresh transcript, so its digest covers just the bytes listed above it
  // followed by "s". That separates the two empty forms: the vector form still writes its zero
  // count, while absorb_elements leaves only the "s".
  for (const auto& c : cases) {
    Transcript t;
    c.absorb(t);
    EXPECT_EQ(hex(t.squeeze("s")), c.squeeze_s) << c.name;
  }
}

TEST(TranscriptTest, StagedElementsEqualSeparateAbsorbs) {
  std::vector<B128> values;
  // Every value is distinct, so a dropped, repeated or reordered record changes the digest. Each
  // record is 11 label bytes plus 16 element bytes, 27 in all.
  for (uint64_t i = 0; i < 2000; ++i) values.push_back(B128(i, ~i));
  Transcript batched, separate;
  batched.absorb_elements("claimed_val", values);
  for (const B128& v : values) separate.absorb_element("claimed_val", v);
  // 2,000 records of "claimed_val" || 16 bytes, 54,000 bytes in all, then "s".
  EXPECT_EQ(hex(Transcript(batched).squeeze("s")), "b001931852dc961db6fd9ff75c0ee30a");
  // The squeeze under "s" ran on a copy; on batched itself it would have put it out of step with
  // separate.
  EXPECT_EQ(batched.squeeze("t"), separate.squeeze("t"));

  // Records too long to stage go straight to the hasher.
  const std::string long_label(20000, 'q');
  Transcript a, b;
  a.absorb_elements(long_label, std::vector<B128>(values.begin(), values.begin() + 3));
  for (int i = 0; i < 3; ++i) b.absorb_element(long_label, values[i]);
  EXPECT_EQ(a.squeeze("t"), b.squeeze("t"));
}

// Raw bytes are joined with no separator, so how the calls divide them leaves no trace. Where a
// boundary matters, it has to come from a form that writes a count or from the choice of labels.
TEST(TranscriptTest, LabelsCarryNoLength) {
  Transcript whole, split;
  whole.absorb_raw("zintra-transcript-v1");
  whole.absorb_raw(std::string_view("ab"));
  split.absorb_raw("zintra-transcript-v1");
  split.absorb_raw(std::string_view("a"));
  split.absorb_raw(std::string_view("b"));
  EXPECT_EQ(whole.squeeze("x"), split.squeeze("x"));
  // absorb_element_vec is exactly its label and count, then the elements without a label.
  Transcript vec, parts;
  vec.absorb_element_vec("round_poly", std::vector{E1, E3});
  parts.absorb_u64("round_poly", 2);
  parts.absorb_elements("", std::vector{E1, E3});
  EXPECT_EQ(vec.squeeze("x"), parts.squeeze("x"));
}

TEST(TranscriptTest, CopiesContinueIndependently) {
  Transcript t;
  t.absorb_u64("num_rows", 8);
  Transcript copy = t;
  EXPECT_EQ(copy.squeeze("pad"), t.squeeze("pad"));
  copy.absorb_u64("num_rows", 9);
  // Both sides have made the same "pad" squeeze by now, so the extra absorb of 9 is the only
  // difference left between them.
  const auto from_copy = copy.squeeze("x");
  EXPECT_NE(from_copy, t.squeeze("x"));
}

TEST(TranscriptTest, ChallengesAreMappedSqueezes) {
  Transcript t, ref;
  // From here on ref makes one raw squeeze for each element drawn from t, which keeps the two in
  // step through the rest of the test.
  EXPECT_EQ(t.challenge("r_bus"), to_internal(from_bytes(ref.squeeze("r_bus"))));

  // Lazy families: each drawn element is one squeeze, undrawn ones leave no trace.
  Transcript::Challenges zerocheck = t.challenges(5);
  EXPECT_EQ(zerocheck.remaining(), 5u);
  EXPECT_EQ(zerocheck.next(), to_internal(from_bytes(ref.squeeze("r_zerocheck"))));
  EXPECT_EQ(zerocheck.next(), to_internal(from_bytes(ref.squeeze("r_zerocheck"))));
  EXPECT_EQ(zerocheck.remaining(), 3u);
  EXPECT_EQ(t.squeeze("x"), ref.squeeze("x"));

  struct Family {
    Transcript::Challenges (*draw)(Transcript&, uint64_t);
    const char* label;
  } families[] = {{outer_r_lin_challenges, "outer_r_lin"},
                  {outer_r_quad_challenges, "outer_r_quad"},
                  {outer_r_challenges, "outer_r"}};
  for (const auto& f : families) {
    Transcript::Challenges c = f.draw(t, 2);
    // Unlike the challenges above, these are compared without to_internal: the outer families hand
    // out the squeezed bytes as they are.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.next(), from_bytes(ref.squeeze(f.label))) << f.label;
    // An exhausted family returns nullopt and squeezes nothing; the comparison after the loop
    // would fail if it did.
    EXPECT_EQ(c.next(), std::nullopt);
    EXPECT_EQ(c.remaining(), 0u);
  }
  EXPECT_EQ(t.squeeze("x"), ref.squeeze("x"));
}

TEST(TranscriptTest, QueryIndices) {
  {
    // Three squeezes under "idx_query" on a fresh transcript, u64le of each modulo 1000.
    Transcript t;
    EXPECT_EQ(sample_query_indices(t, 3, 1000), (std::vector<uint64_t>{218, 578, 812}));
  }
  {
    // Draws 2, 0, 1, 2, 0, 2, 1, 1: all eight squeezes absorbed, three indices kept.
    Transcript t;
    // Duplicates are merged and the result is sorted, so it can be shorter than the count asked
    // for. Callers must use its size, not the count.
    EXPECT_EQ(sample_query_indices(t, 8, 3), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(hex(t.squeeze("s")), "8edf23baed4be682c8509133f5ab0479");
  }
  {
    Transcript t, ref;
    // With a count of zero even an empty range is accepted, since no index has to be chosen from
    // it.
    EXPECT_TRUE(sample_query_indices(t, 0, 0).empty());
    EXPECT_TRUE(sample_query_indices(t, 0, 10).empty());
    EXPECT_EQ(t.squeeze("x"), ref.squeeze("x"));  // nothing was drawn
    // With a range of 1 every draw is index 0, yet all four squeezes still happen, so the
    // transcript advances by the count and not by the number of indices kept.
    EXPECT_EQ(sample_query_indices(t, 4, 1), std::vector<uint64_t>{0});
    for (int i = 0; i < 4; ++i) ref.squeeze("idx_query");
    EXPECT_EQ(t.squeeze("x"), ref.squeeze("x"));
  }
  {
    Transcript t;
    const auto many = sample_query_indices(t, 200, 1u << 20);
    EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
    // Sorted with no equal neighbours means strictly increasing, so checking the last index
    // against the range below bounds them all.
    EXPECT_EQ(std::adjacent_find(many.begin(), many.end()), many.end());
    EXPECT_LT(many.back(), 1u << 20);
  }
  Transcript t;
  // One index is wanted here but an empty range has none to give, so the call aborts.
  EXPECT_THROW(sample_query_indices(t, 1, 0), Abort);
}

}  // namespace
}  // namespace zintra
