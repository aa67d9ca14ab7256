#include "statement/bundle_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/prove_bundle.h"
#include "schemas/bundle_generated.h"
#include "support/wipe_watch.h"
#include "testkit/bundle_builder.h"

namespace zintra {
namespace {

namespace fb = fbs::bundle;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using test::build_bundle;
using test::BundleDesc;
using test::Bytes;

// Bytes at an 8-byte aligned address, as the driver hands them over.
Status verify(const Bytes& bytes) {
  AlignedBundle aligned(bytes);
  return verify_bundle(aligned.bytes());
}

bool invalid(const Status& s) {
  return !s.ok() && s.error().is_protocol("wire", "invalid FlatBuffer");
}

// The verdict as a prove request reports it: code 8 with the error's displayed text.
bool refused_by_driver(const Bytes& bytes) {
  ProveOutcome o = prove_bundle(bytes, {}, {}, {}, std::array<uint8_t, 32>{}, nullptr);
  return !o.ok() && o.error().code == ZINTRA_ERR_BUNDLE &&
         o.error().message == "Protocol error (wire): invalid FlatBuffer";
}

// Refused by verification, and by a prove request with code 8.
bool invalid_bundle(const Bytes& bytes) {
  return invalid(verify(bytes)) && refused_by_driver(bytes);
}

Bytes finish(FlatBufferBuilder& b, Offset<fb::Bundle> root) {
  b.Finish(root);
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// A root with only a version and one vector of `n` references to the same FixedColumn.
Bytes shared_fixed_columns(size_t n) {
  FlatBufferBuilder b;
  fb::FixedColumnBuilder fc(b);
  fc.add_col_idx(1);
  auto shared = fc.Finish();
  auto vec = b.CreateVector(std::vector<Offset<fb::FixedColumn>>(n, shared));
  fb::BundleBuilder root(b);
  root.add_version(7);
  root.add_fixed_columns(vec);
  return finish(b, root.Finish());
}

// A chain of `n` ChipletDefs through inline_chiplets below the root: depth n + 1.
Bytes nested_chiplets(size_t n) {
  FlatBufferBuilder b;
  Offset<fb::ChipletDef> inner = 0;
  for (size_t i = 0; i < n; ++i) {
    auto inlines = inner.IsNull() ? 0 : b.CreateVector(&inner, 1);
    fb::ChipletDefBuilder c(b);
    c.add_num_columns(static_cast<uint32_t>(i));
    c.add_inline_chiplets(inlines);
    inner = c.Finish();
  }
  auto inlines = b.CreateVector(&inner, 1);
  fb::BundleBuilder root(b);
  root.add_version(7);
  root.add_inline_chiplets(inlines);
  return finish(b, root.Finish());
}

// A main trace of `n` TraceColumn tables that all share one data vector of `len` bytes.
Bytes shared_column_data(size_t n, size_t len) {
  FlatBufferBuilder b;
  auto data = b.CreateVector(std::vector<uint8_t>(len, 1));
  std::vector<Offset<fb::TraceColumn>> cols;
  for (size_t i = 0; i < n; ++i) {
    fb::TraceColumnBuilder c(b);
    c.add_data(data);
    cols.push_back(c.Finish());
  }
  auto vec = b.CreateVector(cols);
  fb::TraceBuilder t(b);
  t.add_columns(vec);
  t.add_num_rows(len);
  auto trace = t.Finish();
  fb::BundleBuilder root(b);
  root.add_version(7);
  root.add_main_trace(trace);
  return finish(b, root.Finish());
}

// A Sparse fixed column whose sparse_rows elements start at 4 (misaligned) or 0 modulo 8 from
// the buffer's start. The buffer holds ulong fields, so its length is a multiple of 8 and
// positions counted from the end fix positions from the start.
Bytes sparse_rows_at(bool misaligned) {
  FlatBufferBuilder b;
  const std::vector<uint64_t> rows = {3, 0x0102030405060708};
  b.Align(8);
  if (misaligned) b.Pad(4);
  b.StartVector(2 * rows.size(), 4);
  for (size_t i = rows.size(); i-- > 0;) {
    b.PushElement(static_cast<uint32_t>(rows[i] >> 32));
    b.PushElement(static_cast<uint32_t>(rows[i]));
  }
  Offset<flatbuffers::Vector<uint64_t>> vec(b.EndVector(rows.size()));
  fb::FixedColumnBuilder fc(b);
  fc.add_kind(4);
  fc.add_sparse_rows(vec);
  auto col = fc.Finish();
  auto cols = b.CreateVector(&col, 1);
  fb::BundleBuilder root(b);
  root.add_version(7);
  root.add_num_rows(8);
  root.add_fixed_columns(cols);
  Bytes out = finish(b, root.Finish());
  const auto* r = flatbuffers::GetRoot<fb::Bundle>(out.data())->fixed_columns()->Get(0);
  const auto pos = reinterpret_cast<const uint8_t*>(r->sparse_rows()->data()) - out.data();
  EXPECT_EQ(pos % 8, misaligned ? 4 : 0);
  uint64_t second;
  std::memcpy(&second, reinterpret_cast<const uint8_t*>(r->sparse_rows()->data()) + 8, 8);
  EXPECT_EQ(second, rows[1]);
  return out;
}

BundleDesc with_name(std::string name) {
  BundleDesc d;
  d.name = std::move(name);
  return d;
}

TEST(BundleVerify, MinimalAndRichBundlesPassWithVersionSeven) {
  for (const Bytes& bytes : {build_bundle(BundleDesc{}), build_bundle(test::rich_bundle())}) {
    EXPECT_TRUE(verify(bytes).ok());
    EXPECT_TRUE(check_format_version(AlignedBundle(bytes).bytes()).ok());
  }
}

TEST(BundleVerify, TheAlignedCopyOfAnUnalignedBundleIsZeroedOnRelease) {
  const Bytes bundle = build_bundle(test::rich_bundle());
  std::vector<uint64_t> storage(bundle.size() / 8 + 2);
  uint8_t* unaligned = reinterpret_cast<uint8_t*>(storage.data()) + 1;
  std::memcpy(unaligned, bundle.data(), bundle.size());
  test_support::WipeWatch watch;
  uintptr_t copy;
  {
    const AlignedBundle aligned({unaligned, bundle.size()});
    ASSERT_NE(aligned.bytes().data(), unaligned);
    EXPECT_EQ(test_support::address(aligned.bytes().data()) % 8, 0u);
    EXPECT_TRUE(std::equal(bundle.begin(), bundle.end(), aligned.bytes().begin()));
    EXPECT_TRUE(verify_bundle(aligned.bytes()).ok());
    copy = test_support::address(aligned.bytes().data());
    EXPECT_FALSE(watch.saw(copy));
  }
  EXPECT_TRUE(watch.saw_zeroed(copy, bundle.size()));
  // Aligned memory is read in place: nothing is copied, so nothing of the caller's is zeroed.
  {
    const AlignedBundle in_place(bundle);
    EXPECT_EQ(in_place.bytes().data(), bundle.data());
  }
  EXPECT_EQ(watch.blocks().size(), 1u);
}

TEST(BundleVerify, ShortAndTruncatedBuffersAreRefused) {
  const Bytes full = build_bundle(test::rich_bundle());
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{8}, size_t{16},
                     full.size() / 2, full.size() - 64}) {
    Bytes cut(full.begin(), full.begin() + len);
    EXPECT_TRUE(invalid_bundle(cut)) << "length " << len;
  }
  // Four bytes whose root offset points past the end.
  EXPECT_TRUE(invalid_bundle(Bytes{8, 0, 0, 0}));
}

TEST(BundleVerify, LengthsAtTheFlatBuffersLimitAreRefusedBeforeAnyRead) {
  // The FlatBuffers verifier asserts on buffers of 2 GiB or more; the length alone refuses them,
  // so no byte past the first is read here.
  alignas(8) const uint8_t one[8] = {};
  for (size_t len : {size_t{FLATBUFFERS_MAX_BUFFER_SIZE}, size_t{1} << 32}) {
    const Status s = verify_bundle({one, len});
    EXPECT_TRUE(invalid(s)) << len;
  }
}

TEST(BundleVerify, BadOffsetsAreRefused) {
  const Bytes good = build_bundle(BundleDesc{});
  ASSERT_TRUE(verify(good).ok());
  uint32_t root;
  std::memcpy(&root, good.data(), 4);
  auto patched = [&](size_t at, uint32_t v) {
    Bytes b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  EXPECT_TRUE(invalid_bundle(patched(0, static_cast<uint32_t>(good.size()))));  // root outside
  EXPECT_TRUE(invalid_bundle(patched(0, root + 1)));       // root table misaligned
  EXPECT_TRUE(invalid_bundle(patched(0, 0)));              // root points at itself
  EXPECT_TRUE(invalid_bundle(patched(root, 0x7fff0000)));  // vtable outside
  EXPECT_TRUE(invalid_bundle(patched(root, 0xfffffffd)));  // vtable misaligned
  // The name's offset field, moved past the end.
  const auto* t =
      reinterpret_cast<const flatbuffers::Table*>(flatbuffers::GetRoot<fb::Bundle>(good.data()));
  Bytes b = good;
  const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(t) - good.data()) +
                    t->GetOptionalFieldOffset(fb::Bundle::VT_NAME);
  const uint32_t far = static_cast<uint32_t>(good.size());
  std::memcpy(b.data() + at, &far, 4);
  EXPECT_TRUE(invalid_bundle(b));
}

TEST(BundleVerify, AShortVtableAtTheEndIsNotReadPast) {
  // Root table at 4 whose vtable, the buffer's last two bytes, holds only its own length: the
  // table has no fields and verifies; nothing past the buffer may be read.
  const Bytes b = {4, 0, 0, 0, 0xfa, 0xff, 0xff, 0xff, 0, 0, 2, 0};
  EXPECT_TRUE(verify(b).ok());
  EXPECT_FALSE(check_format_version(AlignedBundle(b).bytes()).ok());
}

TEST(BundleVerify, StringsMustBeUtf8AndTerminated) {
  for (const char* ok : {"", "plain", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
                         "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    EXPECT_TRUE(verify(build_bundle(with_name(ok))).ok()) << ok;
  }
  for (const char* bad :
       {"\xff", "\x80", "\xc0\x80", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf8\x88\x80\x80\x80", "\xe2\x82", "ok\xe2\x82", "\xf0\x9d\x84"}) {
    EXPECT_TRUE(invalid_bundle(build_bundle(with_name(bad)))) << "name " << bad;
    // The same text deep inside: a challenge label of a chiplet's endpoint, an AST label.
    BundleDesc d;
    test::ChipletDefDesc chip;
    test::PermutationCheckDesc check;
    check.spec->sources = {test::BusSourceDesc{.challenge_label = std::string(bad)}};
    chip.permutation_checks = {check};
    d.chiplet_defs = {chip};
    EXPECT_TRUE(invalid_bundle(build_bundle(d)));
    BundleDesc l;
    l.constraint_ast->labels = {"fine", bad};
    EXPECT_TRUE(invalid_bundle(build_bundle(l)));
  }
  // The terminating zero overwritten.
  Bytes b = build_bundle(with_name("abc"));
  const auto* s = flatbuffers::GetRoot<fb::Bundle>(b.data())->name();
  b[reinterpret_cast<const uint8_t*>(s->c_str()) - b.data() + 3] = 'd';
  EXPECT_TRUE(invalid_bundle(b));
}

TEST(BundleVerify, UlongVectorsNeedEightByteAlignmentFeltsNone) {
  EXPECT_TRUE(verify(sparse_rows_at(false)).ok());
  EXPECT_TRUE(invalid_bundle(sparse_rows_at(true)));

  // A Const node's value at an odd position is fine.
  BundleDesc d;
  d.constraint_ast->nodes = {test::AstNodeDesc{.tag = 1, .const_value = B128(5, 6)}};
  d.constraint_ast->roots = {0};
  Bytes b = build_bundle(d);
  const auto* felt =
      flatbuffers::GetRoot<fb::Bundle>(b.data())->constraint_ast()->nodes()->Get(0)->const_value();
  ASSERT_EQ((reinterpret_cast<const uint8_t*>(felt) - b.data()) % 2, 1);
  EXPECT_TRUE(verify(b).ok());
}

TEST(BundleVerify, DepthLimitCountsTablesThroughInlineChiplets) {
  EXPECT_TRUE(verify(nested_chiplets(63)).ok());  // depth 64
  EXPECT_TRUE(invalid_bundle(nested_chiplets(64)));
}

TEST(BundleVerify, AtMostOneMillionTablesCountingRevisits) {
  EXPECT_TRUE(verify(shared_fixed_columns(999999)).ok());  // with the root: 1,000,000
  EXPECT_TRUE(invalid_bundle(shared_fixed_columns(1000000)));
}

TEST(BundleVerify, ApparentSizeCountsASharedVectorAtEveryUse) {
  const size_t len = size_t{1} << 20;
  EXPECT_TRUE(verify(shared_column_data(2000, len)).ok());
  EXPECT_TRUE(invalid_bundle(shared_column_data(2048, len)));
}

TEST(BundleVerify, VersionIsCheckedAfterVerification) {
  for (auto [version, ok] : {std::pair<std::optional<uint32_t>, bool>{7u, true},
                             {6u, false},
                             {8u, false},
                             {std::nullopt, false},
                             {0u, false}}) {
    BundleDesc d;
    d.version = version;
    Bytes b = build_bundle(d);
    ASSERT_TRUE(verify(b).ok());
    Status s = check_format_version(AlignedBundle(b).bytes());
    if (ok) {
      EXPECT_TRUE(s.ok());
    } else {
      EXPECT_TRUE(!s.ok() && s.error().is_protocol("wire", "wire format version mismatch"));
      ProveOutcome o = prove_bundle(b, {}, {}, {}, std::array<uint8_t, 32>{}, nullptr);
      EXPECT_TRUE(!o.ok() && o.error().code == ZINTRA_ERR_BUNDLE &&
                  o.error().message == "Protocol error (wire): wire format version mismatch");
    }
  }
}

TEST(BundleVerify, UnknownSlotsOutOfRangeEnumsAndBoolBytesPass) {
  BundleDesc d;
  d.extra_fields = {{42, 9}, {64, 0xdeadbeef}};
  d.column_layout = Bytes{0, 5, 6, 255};
  d.config->zero_knowledge = 2;
  d.fixed_columns = {test::FixedColumnDesc{.kind = 200}};
  Bytes b = build_bundle(d);
  EXPECT_TRUE(verify(b).ok());
  EXPECT_TRUE(check_format_version(AlignedBundle(b).bytes()).ok());
}

TEST(BundleVerify, MisalignedCallerBytesAreCopiedOnce) {
  const Bytes good = build_bundle(BundleDesc{});
  std::vector<uint8_t> shifted(good.size() + 1);
  std::memcpy(shifted.data() + 1, good.data(), good.size());
  AlignedBundle view(std::span<const uint8_t>(shifted.data() + 1, good.size()));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view.bytes().data()) % 8, 0u);
  EXPECT_TRUE(verify_bundle(view.bytes()).ok());
  AlignedBundle in_place(good);
  EXPECT_EQ(in_place.bytes().data(), good.data());
}

TEST(Utf8, StrictDecoding) {
  auto ok = [](std::string s) {
    return is_valid_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  EXPECT_TRUE(ok(std::string("a\0b", 3)));
  EXPECT_TRUE(ok("\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80"));
  EXPECT_FALSE(ok("\xe0\x9f\xbf"));      // overlong three-byte form
  EXPECT_FALSE(ok("\xf0\x8f\xbf\xbf"));  // overlong four-byte form
  EXPECT_FALSE(ok("\xc2"));              // cut short
  EXPECT_FALSE(ok("\xc2\x41"));          // bad continuation
  EXPECT_FALSE(ok("\xe1\x80\x41"));
}

}  // namespace
}  // namespace zintra
