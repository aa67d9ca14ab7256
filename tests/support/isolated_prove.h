// Prove calls through zintra.h in a process of their own, for tests of hostile input: a crash,
// a hang, an abort, a sanitizer report or a read past a buffer ends the child (the probe,
// tests/isolated/zintra_prove_probe.cc, linked against libzintra.so only), never the test.
//
// Use: describe the call, run it, look at how the child ended and what each call returned.
//   IsolatedCall call = isolated_call(rich_bundle(8));            // bundle + its own traces
//   call.main[0].num_rows = 1ull << 36;                           // lie about a buffer
//   IsolatedOutcome out = prove_isolated(call, {.timeout_seconds = 30});
//   ASSERT_TRUE(out.clean()) << out.describe();                   // exited 0, every call ran
//   EXPECT_EQ(out.calls[0].code, ZINTRA_ERR_ROW_COUNT);
// Each column's data is copied into a buffer of exactly its byte length (after `misalign`
// lead-in bytes): under AddressSanitizer a heap block, elsewhere a block whose end touches an
// inaccessible page and whose pages are read-only, so over-reads and writes fault. Every
// count, length and pointer is passed as given, so a record may lie. A sequence of calls (the
// same call `repeats` times, or several different calls) runs in one process, in order: a
// failure, then a clean retry. Process settings (ZINTRA_THREADS, the time-out, test-only
// crash or hang actions) are IsolatedProcess. Under the aarch64 cross build the child runs
// under the same emulator as the tests. ASan and UBSan reports, LeakSanitizer findings and
// uncaught signals show as a non-zero exit or a signal in `end`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "multilinear/column_trace.h"
#include "testkit/bundle_builder.h"
#include "testkit/example_program.h"
#include "testkit/sha256_host.h"
#include "zintra.h"

namespace zintra::test {

struct IsolatedColumn {
  uint8_t col_type = 0;
  uint64_t num_rows = 0;       // passed as given, whatever `bytes` holds
  std::vector<uint8_t> bytes;  // the buffer, exactly this long
  bool null_data = false;      // pass NULL data
  size_t misalign = 0;         // bytes between the aligned buffer start and `data`
};

struct IsolatedChiplet {
  std::vector<IsolatedColumn> columns;
  uint64_t num_rows = 0;
  bool null_columns = false;            // pass a NULL column list
  std::optional<uint64_t> num_columns;  // the count passed; default columns.size()
};

inline constexpr int NO_CANCEL = -1;  // no token (NULL)

struct IsolatedCall {
  std::vector<uint8_t> bundle;
  std::vector<IsolatedColumn> main;
  std::vector<IsolatedChiplet> chiplets;
  std::string label = "isolated";
  std::array<uint8_t, 32> seed{};
  // A token requested this many ms after the call starts, from another thread; 0 requests it
  // before the call; NO_CANCEL passes no token.
  int cancel_after_ms = NO_CANCEL;
  // A soft RLIMIT_AS in bytes for the call only (0: none); see address_space_limit_supported.
  uint64_t address_space_limit = 0;
  int repeats = 1;  // runs of this call in a row

  // Deliberately odd arguments: NULL pointers with their lengths as given, lengths that lie.
  bool null_bundle = false;
  std::optional<uint64_t> bundle_len;  // default bundle.size()
  bool null_main = false;
  std::optional<uint64_t> main_len;  // default main.size()
  bool null_chiplets = false;
  std::optional<uint64_t> chiplets_len;  // default chiplets.size()
  bool null_label = false;
  std::optional<uint64_t> label_len;  // default label.size()
  bool null_seed = false;
  bool null_proof_out = false;  // a NULL proof_out and proof_len_out
  bool null_error_out = false;
};

// How the child ended.
enum class IsolatedEnd { Exited, Signalled, TimedOut, SpawnFailed };

struct IsolatedProcess {
  std::optional<std::string> threads;  // ZINTRA_THREADS for the child; nullopt: unset
  double timeout_seconds = 60;         // wall clock, then SIGKILL and IsolatedEnd::TimedOut
  bool keep_proofs = true;             // false: only their lengths come back
  // Test-only actions of the probe, after `action_after_calls` finished calls: raise a signal,
  // or hang.
  enum class Action { None, Raise, Hang } action = Action::None;
  int action_signal = 0;
  int action_after_calls = 0;
};

struct IsolatedCallResult {
  int32_t code = -1;
  bool has_error = false;  // an error record came out
  std::string message;     // its message
  uint64_t proof_len = 0;
  std::vector<uint8_t> proof;  // when kept
  double wall_seconds = 0;
  // From the cancel request to the return; negative when the call returned before it.
  double cancel_latency_seconds = -1;
  // The first broken promise of zintra.h about out-pointers, codes or caller buffers.
  std::string contract;
};

struct IsolatedOutcome {
  IsolatedEnd end = IsolatedEnd::SpawnFailed;
  int exit_status = -1;                   // when Exited
  int signal = 0;                         // when Signalled (or the kill after a time-out)
  bool finished = false;                  // the probe ran every call and its closing action
  std::vector<IsolatedCallResult> calls;  // every call that returned, in order
  uint64_t peak_rss_kb = 0;               // the child's (under emulation, the emulator's)
  double wall_seconds = 0;
  std::string stderr_text;  // the child's stderr, its middle cut beyond 8 KiB

  // Exited with status 0 after every call: no crash, hang, abort or sanitizer report.
  bool clean() const { return end == IsolatedEnd::Exited && exit_status == 0 && finished; }
  // One line per call and the ending, for test failure messages.
  std::string describe() const;
};

IsolatedOutcome prove_isolated(const IsolatedCall& call, const IsolatedProcess& process = {});
// Several calls, in order, in one process.
IsolatedOutcome prove_isolated(std::span<const IsolatedCall> calls,
                               const IsolatedProcess& process = {});

// Converters from what the test kit produces. A column's bytes are copied as stored.
IsolatedColumn isolated_column(const ZintraWitnessColumn& record);  // an honest record
IsolatedColumn isolated_column(const ColumnData& column);
IsolatedColumn isolated_column(const TraceColumnDesc& column, uint64_t num_rows);
std::vector<IsolatedColumn> isolated_columns(std::span<const ZintraWitnessColumn> records);
IsolatedChiplet isolated_chiplet(const ColumnTrace& trace);
IsolatedChiplet isolated_chiplet(const TraceDesc& trace);

// The bundle of `desc`, its own main and chiplet traces as the caller's witness.
IsolatedCall isolated_call(const BundleDesc& desc);
// `bundle` over the witness set's columns.
IsolatedCall isolated_call(std::vector<uint8_t> bundle, const WitnessSet& witness);
IsolatedCall isolated_call(const ExampleProgram& program);
IsolatedCall isolated_call(const Sha256HostProgram& program);

// The test-side verifier on a proof of the call: "ok" or the first failed check, "decode: ..."
// when the call's bundle does not decode.
std::string verify_isolated_proof(const IsolatedCall& call, std::span<const uint8_t> proof);

// Whether the child can be given an address-space limit: not under a sanitizer, whose shadow
// memory needs terabytes of address space, nor under an emulator, which ignores the limit.
bool address_space_limit_supported();
// How much slower than a native release build the child runs here (1 natively; more under a
// sanitizer or an emulator), to scale time bounds with.
double isolated_time_scale();

}  // namespace zintra::test
