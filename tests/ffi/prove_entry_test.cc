// The prove entry as a C caller meets it, with the library linked in statically so tests can
// replace the OS random source and the prover through their seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "blake3.h"
#include "core/abort.h"
#include "core/parallel.h"
#include "driver/os_random.h"
#include "driver/prove_bundle.h"
#include "ffi/error_record.h"
#include "schemas/proof_generated.h"
#include "support/wipe_watch.h"
#include "testkit/bundle_builder.h"
#include "transcript/label_cache.h"
#include "zintra.h"

namespace zintra {
namespace {

using test::Bytes;

// A call with every argument valid for rich_bundle(8), and a witness that satisfies it: a main
// witness of a B32 and a Bit column of 8 rows, one chiplet witness of a B32 column of 8 rows.
// The B32 column starts at the public input 0 and the chiplet's looks it up row by row; the
// Bit column is the LastRow pattern.
struct Call {
  // The owned buffers come before the records that point into them, because members are
  // initialised in declaration order and `main`, `chiplet_cols` and `chiplets` take data() of the
  // vectors above them. A Call is handed around by reference: a memberwise copy would still point
  // into the buffers of its source.
  Bytes bundle = test::build_bundle(test::rich_bundle(8));
  std::vector<uint32_t> col0 = {0, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> col1 = {1, 1, 1, 1, 1, 1, 1, 0};
  // A separate copy with the same values in the same order, so the chiplet table can match the
  // main column row by row while each table has its own buffer.
  std::vector<uint32_t> chiplet_col = col0;
  // Each record is column type, row count, data pointer: type 3 is the B32 column, type 0 the Bit
  // column, one byte per row.
  std::vector<ZintraWitnessColumn> main = {{3, 8, col0.data()}, {0, 8, col1.data()}};
  std::vector<ZintraWitnessColumn> chiplet_cols = {{3, 8, chiplet_col.data()}};
  std::vector<ZintraChipletWitness> chiplets = {{chiplet_cols.data(), 1, 8}};
  std::string label = "test-label";
  std::array<uint8_t, 32> seed_bytes = [] {
    std::array<uint8_t, 32> s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
    return s;
  }();

  // Arguments as passed; tests override them.
  const uint8_t* bundle_ptr = nullptr;
  size_t bundle_len = 0;
  const ZintraWitnessColumn* main_ptr = nullptr;
  size_t main_len = 0;
  const ZintraChipletWitness* chiplets_ptr = nullptr;
  size_t chiplets_len = 0;
  const uint8_t* label_ptr = nullptr;
  size_t label_len = 0;
  const uint8_t* seed = nullptr;
  const ZintraCancelToken* cancel = nullptr;
  // These three choose whether run passes the address of its out variable or NULL.
  bool want_proof = true;
  bool want_len = true;
  bool want_error = true;

  Call() { reset(); }
  // Points the arguments back at the owned storage. Needed after `label` is replaced, since the
  // old pointer and length describe the previous string, and used to drop a bundle override. It
  // leaves `cancel`, the want_ flags and any edit made inside the witness records as they are.
  void reset() {
    bundle_ptr = bundle.data();
    bundle_len = bundle.size();
    main_ptr = main.data();
    main_len = main.size();
    chiplets_ptr = chiplets.data();
    chiplets_len = chiplets.size();
    label_ptr = reinterpret_cast<const uint8_t*>(label.data());
    label_len = label.size();
    seed = seed_bytes.data();
  }
};

struct Outcome {
  int32_t code = -1;
  std::string message;  // of the error record, when one was handed out
  bool has_error = false;
  Bytes proof;
  size_t proof_len = 0;
};

// Makes the call with marker values in the out variables, checks the rules for success and
// failure, then copies the results out and releases the library's buffers. The Outcome owns its
// data, so callers free nothing.
Outcome run(const Call& c) {
  uint8_t* proof = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched on failure
  size_t len = 12345;
  ZintraError* error = reinterpret_cast<ZintraError*>(0x1);  // cleared first
  Outcome o;
  o.code = zintra_prove_b128_default(c.bundle_ptr, c.bundle_len, c.main_ptr, c.main_len,
                                     c.chiplets_ptr, c.chiplets_len, c.label_ptr, c.label_len,
                                     c.seed, c.cancel, c.want_proof ? &proof : nullptr,
                                     c.want_len ? &len : nullptr, c.want_error ? &error : nullptr);
  if (o.code == ZINTRA_OK) {
    // The error variable started as 0x1, so finding NULL here shows the entry cleared it on the
    // way to success.
    EXPECT_TRUE(!c.want_error || error == nullptr);
    o.proof_len = c.want_len ? len : 0;
    if (c.want_proof) {
      // Copied before the release on the next line. The length is real here: the entry refuses a
      // proof pointer without a length pointer, so that pair does not get past the code check
      // above.
      o.proof.assign(proof, proof + (c.want_len ? len : 0));
      zintra_free_proof(proof, len);
    }
  } else {
    // A failed call writes neither the proof pointer nor the length, unlike the error pointer,
    // which it replaces.
    EXPECT_EQ(proof, reinterpret_cast<uint8_t*>(0x1));
    EXPECT_EQ(len, 12345u);
    if (c.want_error) {
      EXPECT_NE(error, nullptr);
      // A missing record is remembered and not asserted on, because the fatal gtest macros need a
      // function returning void. The branch below then skips the dereference.
      o.has_error = error != nullptr;
      if (o.has_error) {
        EXPECT_EQ(error->code, o.code);
        // The std::string takes its own copy, which must happen before the record is freed.
        o.message = zintra_error_message(error);
        // message_size counts the terminating NUL: a message of 4 characters has size 5.
        EXPECT_EQ(error->message_size, o.message.size() + 1);
        zintra_free_error(error);
      }
    }
  }
  return o;
}

// Records what the stand-in prover received.
struct Seen {
  std::array<uint8_t, 32> seed{};
  // Kept as an integer, since the buffer is gone by the time a test uses it. It is only compared
  // with the addresses that were wiped and is not read through.
  uintptr_t seed_at = 0;
  // Bytes drawn from the transcript the prover was given. They stand for everything absorbed so
  // far, so a test can replay the absorptions and compare.
  std::array<uint8_t, 16> squeeze{};
  const uint8_t* main_col0 = nullptr;
  size_t chiplets = 0;
  uint64_t chiplet_rows = 0;
  uint64_t main_rows = 0;
};
// Plain data without a lock. The four-thread test writes it too, so it depends on the entry
// letting one prover run at a time.
Seen g_seen;

enum class Mode { Proof, Cancel, NearCancel, Abort, WorkerAbort, BadAlloc, Slow };
std::atomic<Mode> g_mode{Mode::Proof};
std::atomic<int> g_active{0};
std::atomic<int> g_max_active{0};

Proof small_proof() {
  Proof p;
  // The second argument is the high half: the read-back test expects hi() to be 6.
  p.main_sumcheck.final_value = B128(5, 6);
  p.trace_root.fill(7);
  p.chiplet_heights = {4};
  return p;
}

// Stands in for the real prover through its seam. It records its inputs before it looks at the
// mode, so a run that aborts or throws still leaves the seed's address for the wiping test.
Result<Proof> fake_prover(const Program& program, const Instance& instance,
                          const WitnessSet& witness, Transcript transcript, const Config&,
                          const std::array<uint8_t, 32>& seed, CancelFlag) {
  g_seen.seed = seed;
  g_seen.seed_at = test_support::address(seed.data());
  g_seen.squeeze = transcript.squeeze("probe");
  // A main table without columns has no column 0 to ask for, so it is recorded as null.
  g_seen.main_col0 = witness.main.num_columns() > 0 ? witness.main.column(0).data() : nullptr;
  g_seen.main_rows = witness.main.num_rows();
  g_seen.chiplets = witness.chiplets.size();
  g_seen.chiplet_rows = witness.chiplets.empty() ? 0 : witness.chiplets[0].num_rows();
  switch (g_mode.load()) {
    case Mode::Proof:
      return small_proof();
    case Mode::Cancel:
      return ProverError::cancelled();
    case Mode::NearCancel:
      // The component matches a cancellation but the message does not, which must come out as code
      // 9 and not as the cancel code 6.
      return ProverError::protocol(CANCEL_MARKER, "sm01");
    case Mode::Abort:
      // Control must not come back from this call: there is no break, so it would run on into the
      // WorkerAbort case.
      abort_with("prover invariant broken");
    case Mode::WorkerAbort:
      // The failure is raised from within the loop body, so it has to travel from the pool back to
      // the entry before it can become a code. The 1 asks for the smallest pieces, so that one of
      // them starts at exactly 37; larger pieces could step over it.
      parallel_for(0, 64, 1, [](size_t lo, size_t) {
        if (lo == 37) abort_with("worker invariant broken");
      });
      return small_proof();
    case Mode::BadAlloc:
      throw std::bad_alloc();
    case Mode::Slow: {
      // The increment returns the new count, this call included, so a lone prover sees 1 and an
      // overlapping one sees 2 or more.
      const int now = ++g_active;
      int seen = g_max_active.load();
      // Raises the maximum without losing a concurrent update. A failed exchange reloads `seen`:
      // with now = 2 and seen = 1 the loop stores 2, but if another thread has stored 3 meanwhile,
      // seen becomes 3 and the loop ends.
      while (now > seen && !g_max_active.compare_exchange_weak(seen, now)) {
      }
      // Holds the prover open long enough for other callers to overlap with it if the entry let
      // them in.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --g_active;
      return small_proof();
    }
  }
  return small_proof();
}

// An empty optional means success. Constant bytes make the hedged seed reproducible, so it can be
// compared with a fixed digest.
std::optional<std::string> fixed_random(std::span<uint8_t> out) {
  std::memset(out.data(), 0xa5, out.size());
  return std::nullopt;
}
// A returned string means failure, and the entry appends it to its own message.
std::optional<std::string> failing_random(std::span<uint8_t>) {
  return std::string("injected failure");
}

Outcome g_inner;
// The entry reads its random bytes while the outer call is still in progress on this thread, so a
// call made from here is a recursive one. It has to be refused before it reads random bytes
// itself, or it would land here again without end. Afterwards the outer call gets usable bytes and
// can finish.
std::optional<std::string> recursing_random(std::span<uint8_t> out) {
  Call c;
  g_inner = run(c);
  return fixed_random(out);
}

// The table's one bus becomes the permutation "clocked" whose only source is the row index's
// second byte: it tells no two rows of a table under 256 rows apart.
void clock_by_second_byte(std::vector<test::PermutationCheckDesc>& endpoints) {
  // Byte 1 of row i is i / 256 for these heights, so it is 0 in all 8 rows of the test bundle and
  // first changes at row 256. The assignment replaces the whole list, leaving this as the table's
  // only endpoint.
  endpoints = {{.bus_id = std::string("clocked"),
                .spec = test::PermutationCheckSpecDesc{
                    .kind = 0,
                    .sources = std::vector<test::BusSourceDesc>{
                        {.source = test::SourceRefDesc{.kind = 3, .byte_index = 1}}}}}};
}

class ProveEntry : public ::testing::Test {
 protected:
  // The seams and the mode are global, so a test that left them set would change the ones after
  // it. A null pointer puts the library's own function back.
  void TearDown() override {
    set_os_random_for_testing(nullptr);
    set_prove_instance_for_testing(nullptr);
    g_mode = Mode::Proof;
  }
};

// `edit` is a plain function pointer, so the lambdas given to it capture nothing. A Call stores
// only pointers to replacement data, which is why such data is a static inside the lambda: it has
// to outlive the edit.
struct ArgCase {
  const char* what;
  void (*edit)(Call&);
  int32_t code;
  std::string message;
};

// Fixes the order of the checks: bundle, main witness, chiplets, label, seed, then proof_len_out,
// all before the bundle is decoded. Within one argument the length limit comes before the null
// check. Cases with several wrong arguments pin the order by expecting the first one's message.
// Lengths far beyond the real buffers are harmless here because they are refused before anything
// is read.
TEST_F(ProveEntry, ArgumentLimitsInTheirOrder) {
  const std::string big = std::to_string((size_t{1} << 28) + 1);
  const ArgCase cases[] = {
      {"bundle over the limit",
       [](Call& c) {
         // Wrong in both ways, null and one byte too long; the expected message is the length's,
         // so that check runs first.
         c.bundle_ptr = nullptr;
         c.bundle_len = (size_t{1} << 28) + 1;
       },
       1, "bundle_bytes: len 268435457 exceeds maximum 268435456"},
      {"bundle at the limit passes it",
       [](Call& c) {
         // The limit is inclusive. At exactly 268435456 the length passes and the null pointer is
         // reported, which tests the boundary without allocating a buffer of that size.
         c.bundle_ptr = nullptr;
         c.bundle_len = size_t{1} << 28;
       },
       1, "bundle_bytes: pointer is null but len is 268435456"},
      {"main witness NULL with length 3",
       [](Call& c) {
         c.main_ptr = nullptr;
         c.main_len = 3;
       },
       1, "main_witness: pointer is null but len is 3"},
      {"main witness over the limit", [](Call& c) { c.main_len = 65537; }, 1,
       "main_witness: len 65537 exceeds maximum 65536"},
      {"chiplet witnesses over the limit", [](Call& c) { c.chiplets_len = 1025; }, 1,
       "chiplet_witnesses: len 1025 exceeds maximum 1024"},
      {"chiplet witnesses NULL with length 2",
       [](Call& c) {
         c.chiplets_ptr = nullptr;
         c.chiplets_len = 2;
       },
       1, "chiplet_witnesses: pointer is null but len is 2"},
      {"label of 257 bytes", [](Call& c) { c.label_len = 257; }, 1,
       "transcript_label: len 257 exceeds maximum 256"},
      {"label NULL with length 4",
       [](Call& c) {
         c.label_ptr = nullptr;
         c.label_len = 4;
       },
       1, "transcript_label: pointer is null but len is 4"},
      {"seed NULL", [](Call& c) { c.seed = nullptr; }, 1, "seed pointer is null"},
      // A proof handed out without its length could not be released.
      {"proof_out without proof_len_out", [](Call& c) { c.want_len = false; }, 1,
       "proof_len_out: pointer is null but proof_out is not"},
      {"seed and proof_len_out wrong: the seed is reported",
       [](Call& c) {
         c.seed = nullptr;
         c.want_len = false;
       },
       1, "seed pointer is null"},
      {"proof_len_out before any work: a bad bundle is not reached",
       [](Call& c) {
         // Three bytes alone would give code 8 from decoding; code 1 shows that the out pointers
         // are checked earlier.
         c.bundle_len = 3;
         c.want_len = false;
       },
       1, "proof_len_out: pointer is null but proof_out is not"},
      {"proof_len_out without proof_out: the length alone", [](Call& c) { c.want_proof = false; },
       ZINTRA_OK, ""},
      {"bundle and seed wrong: the bundle is reported",
       [](Call& c) {
         c.bundle_len = (size_t{1} << 28) + 1;
         c.seed = nullptr;
       },
       1, "bundle_bytes: len 268435457 exceeds maximum 268435456"},
      {"main witness, label and seed wrong: the main witness is reported",
       [](Call& c) {
         c.main_ptr = nullptr;
         c.main_len = 3;
         c.label_len = 300;
         c.seed = nullptr;
       },
       1, "main_witness: pointer is null but len is 3"},
      {"chiplets and label wrong: the chiplets are reported",
       [](Call& c) {
         c.chiplets_len = 5000;
         c.label_len = 300;
       },
       1, "chiplet_witnesses: len 5000 exceeds maximum 1024"},
      {"NULL bundle of length 0 is an empty bundle",
       [](Call& c) {
         // Length 0 makes the null pointer acceptable as an argument, so the refusal comes from
         // decoding and has code 8, not 1.
         c.bundle_ptr = nullptr;
         c.bundle_len = 0;
       },
       8, "Protocol error (wire): invalid FlatBuffer"},
      {"a label of 256 bytes is accepted",
       [](Call& c) {
         static const std::string l(256, 'L');
         c.label_ptr = reinterpret_cast<const uint8_t*>(l.data());
         c.label_len = l.size();
       },
       ZINTRA_OK, ""},
      {"NULL lists of length 0 are empty lists",
       [](Call& c) {
         // An 8-row table that asks for no witness columns, so empty lists are a complete witness
         // for it. The row count is set both on the bundle and on its main trace.
         static const std::vector<uint8_t> empty_trace = test::build_bundle([] {
           test::BundleDesc d;
           d.num_rows = 8;
           d.main_trace->num_rows = 8;
           return d;
         }());
         c.bundle_ptr = empty_trace.data();
         c.bundle_len = empty_trace.size();
         c.main_ptr = nullptr;
         c.main_len = 0;
         c.chiplets_ptr = nullptr;
         c.chiplets_len = 0;
         c.label_ptr = nullptr;
         c.label_len = 0;
       },
       ZINTRA_OK, ""},
  };
  for (const ArgCase& ac : cases) {
    // A fresh Call for each case, so an edit made inside the witness records cannot leak into the
    // next one.
    Call c;
    ac.edit(c);
    const Outcome o = run(c);
    EXPECT_EQ(o.code, ac.code) << ac.what;
    EXPECT_EQ(o.message, ac.message) << ac.what;
  }
}

TEST_F(ProveEntry, DriverFailuresAndTheirCodes) {
  auto bundle_with = [](void (*edit)(test::BundleDesc&)) {
    test::BundleDesc d = test::rich_bundle(8);
    edit(d);
    return test::build_bundle(d);
  };
  // Static so that the captureless lambdas below can name it. It starts as already requested, so
  // the cancellation does not depend on timing.
  static ZintraCancelToken set_token{1};
  const ArgCase cases[] = {
      {"three bytes", [](Call& c) { c.bundle_len = 3; }, 8,
       "Protocol error (wire): invalid FlatBuffer"},
      {"a cancel request does not stop verification",
       [](Call& c) {
         // With both a bad bundle and a cancel request the bundle's error is returned, code 8 and
         // not 6.
         c.bundle_len = 3;
         c.cancel = &set_token;
       },
       8, "Protocol error (wire): invalid FlatBuffer"},
      {"version 6",
       [](Call& c) {
         static const Bytes b = test::build_bundle(test::BundleDesc{.version = 6u});
         c.bundle_ptr = b.data();
         c.bundle_len = b.size();
       },
       8, "Protocol error (wire): wire format version mismatch"},
      {"main witness rows differ from the bundle's",
       [](Call& c) { const_cast<ZintraWitnessColumn*>(c.main_ptr)[1].num_rows = 4; }, 3,
       "main_witness: column 1: num_rows 4 != table num_rows 8"},
      {"chiplet witness without its column list",
       [](Call& c) { const_cast<ZintraChipletWitness*>(c.chiplets_ptr)[0].columns = nullptr; }, 1,
       "chiplet_witness[0]: columns pointer is null"},
      {"chiplet witness of 6 rows",
       [](Call& c) { const_cast<ZintraChipletWitness*>(c.chiplets_ptr)[0].num_rows = 6; }, 1,
       "num_rows must be a non-zero power of two"},
      {"chiplet witness with no columns and a NULL list",
       [](Call& c) {
         // Casting const away is allowed because the record lives in the Call's own non-const
         // vector. With num_columns 0 the null list gets past the pointer check and fails later,
         // against the column layout.
         auto* w = const_cast<ZintraChipletWitness*>(c.chiplets_ptr);
         w[0].columns = nullptr;
         w[0].num_columns = 0;
       },
       // Accepted as an empty list, which lacks the definition's column.
       1,
       "chiplet_witness[0]: column count 0 != 1 in the table's column layout: column 0 is "
       "missing"},
      {"cancel requested before a call: the prover stops after planning",
       [](Call& c) { c.cancel = &set_token; }, 6,
       "Protocol error (" + std::string(CANCEL_MARKER) + "): " + std::string(CANCEL_MARKER)},
      {"valid: a proof", [](Call&) {}, ZINTRA_OK, ""},
  };
  for (const ArgCase& ac : cases) {
    Call c;
    ac.edit(c);
    const Outcome o = run(c);
    EXPECT_EQ(o.code, ac.code) << ac.what;
    EXPECT_EQ(o.message, ac.message) << ac.what;
  }
  // Any decode error is code 8, whatever its component.
  const Bytes chiplet_rule =
      bundle_with([](test::BundleDesc& d) { (*d.chiplet_defs)[0].num_columns = 5; });
  // Shared by the remaining checks of this test. Only its bundle changes; the witness stays the
  // valid one, so a refusal comes from the bundle.
  Call c;
  c.bundle_ptr = chiplet_rule.data();
  c.bundle_len = chiplet_rule.size();
  const Outcome o = run(c);
  EXPECT_EQ(o.code, 8);
  EXPECT_EQ(o.message,
            "Protocol error (chiplet): num_columns does not match the virtual column layout");
  // A row-index clock that repeats within its table: the main table's is refused at decoding,
  // a chiplet table's once its witness gives the height.
  const std::string repeats =
      "Protocol error (logup_bus): permutation bus row-index clock repeats within the table "
      "height; its RowIndexLeBytes and RowIndexByte sources must reach every byte of the row "
      "index below the height, else a tuple sent an even number of times cancels on the bus";
  const struct {
    Bytes bundle;
    int32_t code;
  } clocks[] = {
      {bundle_with([](test::BundleDesc& d) { clock_by_second_byte(*d.permutation_checks); }), 8},
      {bundle_with([](test::BundleDesc& d) {
         clock_by_second_byte(*(*d.chiplet_defs)[0].permutation_checks);
       }),
       9},
  };
  for (const auto& k : clocks) {
    c.bundle_ptr = k.bundle.data();
    c.bundle_len = k.bundle.size();
    const Outcome refused = run(c);
    EXPECT_EQ(refused.code, k.code);
    EXPECT_EQ(refused.message, repeats);
  }
  // A zero-knowledge request is answered with the complete proof: the same bundle without
  // zero knowledge gives a shorter one, without the pad root and the outer section.
  const Bytes zero_knowledge = bundle_with([](test::BundleDesc& d) {
    d.config->zero_knowledge = 1;
    d.config->num_queries = 4;  // below the support, which hides the data
  });
  // The same query count as the zero-knowledge bundle, so the sizes differ because of zero
  // knowledge and not because of the number of openings.
  const Bytes plain = bundle_with([](test::BundleDesc& d) { d.config->num_queries = 4; });
  c.bundle_ptr = zero_knowledge.data();
  c.bundle_len = zero_knowledge.size();
  const Outcome zk = run(c);
  c.bundle_ptr = plain.data();
  c.bundle_len = plain.size();
  const Outcome off = run(c);
  EXPECT_EQ(zk.code, 0);
  EXPECT_EQ(off.code, 0);
  // Asks for more than 32 extra bytes, so a few bytes of padding or table layout would not be
  // enough to pass.
  EXPECT_GT(zk.proof_len, off.proof_len + 32);
}

// Once a call has started the pool, a bundle's constraint tree is decoded in runs on it: a
// tree of 10,000 nodes with bad nodes in two runs is refused with the first one's error, one
// with a child out of order in its last run with the order's, and the next call proves.
TEST_F(ProveEntry, AWideBundleIsCheckedAlikeOnceThePoolRuns) {
  Call c;
  ASSERT_EQ(run(c).code, ZINTRA_OK);
  const auto wide = [](void (*edit)(std::vector<test::AstNodeDesc>&)) {
    test::BundleDesc d = test::rich_bundle(8);
    std::vector<test::AstNodeDesc> nodes;
    // Nodes come in threes, two column leaves and a tag 2 node over them: node 2 has children 0
    // and 1, node 5 has children 3 and 4. Children thus precede their parent, and i % 2 stays
    // within the main table's two columns. Node 9999 is a leaf, as 9999 is divisible by 3, and
    // serves as the root.
    for (uint32_t i = 0; i < 10000; ++i)
      nodes.push_back(i % 3 == 2 ? test::AstNodeDesc{.tag = 2, .left = i - 2, .right = i - 1}
                                 : test::AstNodeDesc{.tag = 0, .col_index = i % 2});
    edit(nodes);
    d.constraint_ast->nodes = std::move(nodes);
    d.constraint_ast->roots = std::vector<uint32_t>{9999};
    return test::build_bundle(d);
  };
  const Bytes two_bad = wide([](std::vector<test::AstNodeDesc>& n) {
    // Two nodes bad in different ways. The error expected is node 5000's missing constant, the
    // lower index, even if the run holding node 9000 finishes first.
    n[9000] = {.tag = 6};
    n[5000] = {.tag = 1};
  });
  // The last node names itself as its right child. A child's index must be strictly below its
  // parent's, so 9999 under 9999 is already out of order.
  const Bytes out_of_order = wide(
      [](std::vector<test::AstNodeDesc>& n) { n[9999] = {.tag = 3, .left = 0, .right = 9999}; });
  const std::pair<const Bytes*, const char*> cases[] = {
      {&two_bad, "Protocol error (wire): Const node missing value"},
      {&out_of_order, "Protocol error (constraint_ast): child does not precede its node"},
  };
  for (const auto& [bundle, message] : cases) {
    SCOPED_TRACE(message);
    c.bundle_ptr = bundle->data();
    c.bundle_len = bundle->size();
    const Outcome o = run(c);
    EXPECT_EQ(o.code, 8);
    EXPECT_EQ(o.message, message);
  }
  // Back to the valid bundle: the refused ones must leave nothing behind that affects a later
  // call.
  c.reset();
  EXPECT_EQ(run(c).code, ZINTRA_OK);
}

TEST_F(ProveEntry, ProofIsHandedOverAndReadsBack) {
  set_prove_instance_for_testing(fake_prover);
  Call c;
  const Outcome o = run(c);
  ASSERT_EQ(o.code, ZINTRA_OK) << o.message;
  ASSERT_EQ(o.proof.size(), o.proof_len);
  // Verified before GetRoot, which only casts the bytes and would follow bad offsets without
  // complaint.
  flatbuffers::Verifier v(o.proof.data(), o.proof.size());
  ASSERT_TRUE(v.VerifyBuffer<fbs::proof::ProofRoot>(nullptr));
  const auto* root = flatbuffers::GetRoot<fbs::proof::ProofRoot>(o.proof.data());
  EXPECT_EQ(root->version(), 7u);
  EXPECT_EQ(root->main_sumcheck()->final_val()->hi(), 6u);

  // Only the length wanted: the buffer is released inside the call (LeakSanitizer checks it).
  c.want_proof = false;
  const Outcome len_only = run(c);
  EXPECT_EQ(len_only.code, ZINTRA_OK);
  EXPECT_EQ(len_only.proof_len, o.proof_len);
  // With no proof pointer the missing length is acceptable, so a caller may decline all three
  // results and still get the code.
  c.want_len = false;
  c.want_error = false;
  EXPECT_EQ(run(c).code, ZINTRA_OK);
}

TEST_F(ProveEntry, TheProverGetsTheHedgedSeedTheLabelledTranscriptAndTheCallersWitness) {
  set_prove_instance_for_testing(fake_prover);
  set_os_random_for_testing(fixed_random);
  Call c;
  ASSERT_EQ(run(c).code, ZINTRA_OK);
  // b3sum of bytes 0..31, "zintra-hedge-v1", 32 bytes 0xa5.
  const std::array<uint8_t, 32> want = {0xfc, 0x2b, 0xbb, 0x2d, 0x56, 0x8e, 0x74, 0xff,
                                        0x4f, 0x65, 0x4b, 0x7c, 0x14, 0x9e, 0x4e, 0x10,
                                        0x57, 0x3e, 0x93, 0x33, 0xe3, 0x2e, 0xe5, 0xa9,
                                        0x0b, 0x66, 0x29, 0x00, 0x0f, 0x7e, 0x0e, 0x2f};
  // The digest covers the caller's seed, the tag and the random bytes in that order, so a change
  // to any of them or to their order fails here.
  EXPECT_EQ(g_seen.seed, want);
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(c.label);
  EXPECT_EQ(g_seen.squeeze, t.squeeze("probe"));
  // The caller's buffers, read in place; heights from the caller's records.
  EXPECT_EQ(g_seen.main_col0, reinterpret_cast<const uint8_t*>(c.col0.data()));
  EXPECT_EQ(g_seen.main_rows, 8u);
  EXPECT_EQ(g_seen.chiplets, 1u);
  EXPECT_EQ(g_seen.chiplet_rows, 8u);

  // The operating system's bytes make every call's seed different.
  set_os_random_for_testing(nullptr);
  ASSERT_EQ(run(c).code, ZINTRA_OK);
  // Taken by value, because the next call overwrites g_seen.
  const auto first = g_seen.seed;
  ASSERT_EQ(run(c).code, ZINTRA_OK);
  EXPECT_NE(first, g_seen.seed);
  EXPECT_NE(first, want);
}

TEST_F(ProveEntry, TheSeedItsCopiesAndTheHedgingStateAreZeroedBeforeTheCallReturns) {
  set_prove_instance_for_testing(fake_prover);
  // Wiping has to happen on the normal return and also when the prover aborts and its frames are
  // left early.
  for (Mode mode : {Mode::Proof, Mode::Abort}) {
    g_mode = mode;
    // Created anew in each round and before the call, so its blocks belong to this call alone.
    test_support::WipeWatch watch;
    run(Call());
    EXPECT_TRUE(watch.saw_zeroed(g_seen.seed_at, 32));  // the hedged seed the prover read
    size_t seeds = 0, hashers = 0;
    for (const auto& b : watch.blocks()) {
      EXPECT_TRUE(b.zero);
      // The blocks are told apart by size alone, so these counts are lower bounds: another wiped
      // block of 32 bytes would be counted as a seed too.
      seeds += b.bytes == 32;
      hashers += b.bytes == sizeof(blake3_hasher);
    }
    EXPECT_GE(seeds, 3u);  // the caller's seed copy, the OS bytes, the hedged seed
    EXPECT_GE(hashers, 1u);
  }
}

TEST_F(ProveEntry, ProverOutcomesAndAborts) {
  set_prove_instance_for_testing(fake_prover);
  const std::string marker(CANCEL_MARKER);
  // The first two cases differ only in the message behind the marker component: the marker itself
  // gives the cancel code 6, anything else the general code 9. The last three, an abort, a
  // worker's abort and an exception, share code 7 and keep their own text.
  const struct {
    Mode mode;
    int32_t code;
    std::string message;
  } cases[] = {
      {Mode::Cancel, 6, "Protocol error (" + marker + "): " + marker},
      {Mode::NearCancel, 9, "Protocol error (" + marker + "): sm01"},
      {Mode::Abort, 7, "prover invariant broken"},
      {Mode::WorkerAbort, 7, "worker invariant broken"},
      {Mode::BadAlloc, 7, "std::bad_alloc"},
  };
  for (const auto& k : cases) {
    g_mode = k.mode;
    const Outcome o = run(Call());
    EXPECT_EQ(o.code, k.code);
    EXPECT_EQ(o.message, k.message);
    // Nothing of the failed call remains: the next one is admitted and succeeds.
    g_mode = Mode::Proof;
    EXPECT_EQ(run(Call()).code, ZINTRA_OK);
  }
  // Without error_out the code is returned and the record released (LeakSanitizer checks it).
  g_mode = Mode::Abort;
  Call c;
  c.want_error = false;
  EXPECT_EQ(run(c).code, 7);
}

// The transcript label's copy is the only allocation of its interning: when it fails, that
// call is code 7 and the cache is as before, so the next calls prove, the same label's too.
std::atomic<bool> g_fail_next_label_copy{false};

std::unique_ptr<uint8_t[]> failing_label_copy(std::span<const uint8_t> label) {
  // The exchange tests and clears the flag in one step, so exactly one copy fails for each time it
  // is set.
  if (g_fail_next_label_copy.exchange(false)) throw std::bad_alloc();
  auto copy = std::make_unique<uint8_t[]>(label.size());
  std::copy(label.begin(), label.end(), copy.get());
  return copy;
}

TEST_F(ProveEntry, AFailedAllocationWhileInterningTheLabelFailsThatCallOnly) {
  set_label_copy_for_testing(failing_label_copy);
  Call c;
  // The label must be new to the cache. One that was already interned would need no copy, and the
  // injected failure would not be met.
  c.label = "a label no other test interns";
  c.reset();
  g_fail_next_label_copy = true;
  const Outcome failed = run(c);
  // False means the copy consumed the flag. Reading it by exchange also clears it, so an unmet
  // failure could not strike the calls below.
  EXPECT_FALSE(g_fail_next_label_copy.exchange(false));  // the failure was met
  EXPECT_EQ(failed.code, 7);
  EXPECT_EQ(failed.message, "std::bad_alloc");
  Call other;
  other.label = "another label no other test interns";
  other.reset();
  // Another label goes first, to show the cache still takes entries. The failed label then runs
  // twice: once to be interned after its failure, once more when it is already there.
  for (const Call* call : {&other, &c, &c}) {
    const Outcome o = run(*call);
    EXPECT_EQ(o.code, ZINTRA_OK) << o.message;
  }
  // The fixture's TearDown does not reset this seam, so the test does it.
  set_label_copy_for_testing(nullptr);
}

TEST_F(ProveEntry, RecursiveCallOnTheSameThreadIsRefused) {
  set_os_random_for_testing(recursing_random);
  const Outcome outer = run(Call());
  // Refusing the inner call must not disturb the state of the outer one.
  EXPECT_EQ(outer.code, ZINTRA_OK);  // the outer call goes on to prove
  EXPECT_EQ(g_inner.code, 5);
  EXPECT_EQ(g_inner.message, "zintra_prove_* called recursively on the same thread");
}

TEST_F(ProveEntry, RandomSourceFailureIsCodeEleven) {
  set_os_random_for_testing(failing_random);
  const Outcome o = run(Call());
  EXPECT_EQ(o.code, 11);
  EXPECT_EQ(o.message, "OS RNG unavailable: injected failure");
  // Arguments are checked before the random source is read.
  Call c;
  c.seed = nullptr;
  // The failing source is still installed, so code 1 instead of 11 proves the order.
  EXPECT_EQ(run(c).code, 1);
}

TEST_F(ProveEntry, CallsFromManyThreadsRunOneAtATime) {
  set_prove_instance_for_testing(fake_prover);
  g_mode = Mode::Slow;
  // Cleared so that the maximum read below comes from these threads only.
  g_max_active = 0;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each call builds its own Call, so the threads share no arguments. Four threads with three
      // calls each give the 12 expected below.
      for (int i = 0; i < 3; ++i) ok += run(Call()).code == ZINTRA_OK;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(g_max_active.load(), 1);
}

TEST(ErrorRecord, NulBytesBecomeQuestionMarks) {
  // The explicit length 4 keeps both NUL bytes in the view; built from the literal alone it would
  // end after the first letter. Replacing them keeps a C reader from seeing a cut message.
  ZintraError* e = make_error_record(9, std::string_view("a\0b\0", 4));
  EXPECT_EQ(e->code, 9);
  EXPECT_EQ(std::string(e->message), "a?b?");
  EXPECT_EQ(e->message_size, 5u);
  zintra_free_error(e);
  ZintraError* empty = make_error_record(1, "");
  EXPECT_EQ(empty->message_size, 1u);
  // Without a place to put the record, the function still returns the record's code, here 1, and
  // frees the record, so `empty` must not be used afterwards.
  EXPECT_EQ(hand_over_error(nullptr, empty), 1);  // released at once
}

TEST(SmallExports, NullsAndConstants) {
  EXPECT_EQ(zintra_error_message(nullptr), nullptr);
  zintra_free_error(nullptr);
  zintra_free_proof(nullptr, 0);
  zintra_free_proof(nullptr, 16);
  // A byte on the stack, which the allocator could not free. It shows that a length of 0 returns
  // before the pointer is used.
  uint8_t not_owned = 0;
  zintra_free_proof(&not_owned, 0);  // length 0 does nothing
  zintra_cancel_request(nullptr);
  zintra_cancel_free(nullptr);
  ZintraCancelToken* t = zintra_cancel_new();
  EXPECT_EQ(t->requested, 0);
  zintra_cancel_request(t);
  EXPECT_EQ(t->requested, 1);
  zintra_cancel_free(t);
  EXPECT_STREQ(zintra_version(), ZINTRA_VERSION_STRING);
  EXPECT_STREQ(zintra_build_id(), ZINTRA_VERSION_STRING);
  EXPECT_EQ(std::to_string(ZINTRA_VERSION_MAJOR) + "." + std::to_string(ZINTRA_VERSION_MINOR) +
                "." + std::to_string(ZINTRA_VERSION_PATCH),
            ZINTRA_VERSION_STRING);
  // Compares the pointers, not the text: repeated calls return the same string, so a caller has
  // nothing to free.
  EXPECT_EQ(zintra_build_id(), zintra_build_id());
  zintra_init_tracing();
}

TEST(OsRandom, FillsTheWholeBuffer) {
  // Both start as zeros, so an untouched buffer is caught by the comparison with zeros below. The
  // two ways of reading random bytes are then required to differ from each other.
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_FALSE(os_random_bytes(a).has_value());
  ASSERT_FALSE(read_random_device(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  // Large enough that a source filling only part of a request would leave a long run of zeros.
  // Random data has about 65536 / 256 = 256 zero bytes, while an unfilled half alone would add
  // 32768.
  std::vector<uint8_t> large(1 << 16);
  ASSERT_FALSE(os_random_bytes(large).has_value());
  size_t zeros = 0;
  for (uint8_t x : large) zeros += x == 0;
  EXPECT_LT(zeros, 512u);  // about 256 expected
}

}  // namespace
}  // namespace zintra
