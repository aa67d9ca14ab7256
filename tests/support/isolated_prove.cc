/*
 * Runs prove calls in a child process, so that a crash, a kill or a hang there becomes a result
 * the test can inspect. prove_isolated() writes the calls to a case file in a temporary directory,
 * starts the probe on it, waits up to the deadline and then reads back the result file and the
 * log. The field order in CaseWriter's users and in read_call_result() is the contract with the
 * probe, so a change on one side needs the same change on the other. The isolated_* helpers turn
 * witnesses and descriptions into calls, and verify_isolated_proof() checks a returned proof in
 * the test's own process.
 */
#include "support/isolated_prove.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "support/sanitizers.h"
#include "testkit/verifier.h"

extern char** environ;

#ifndef ZINTRA_PROBE_PATH
#error "ZINTRA_PROBE_PATH names the probe executable"
#endif
#ifndef ZINTRA_PROBE_EMULATOR
#define ZINTRA_PROBE_EMULATOR ""
#endif


namespace zintra::test {
namespace {

using Clock = std::chrono::steady_clock;

// The probe's file format (its head comment): little-endian u64 words and byte strings.
class CaseWriter {
 public:
  // Shifts rather than copying memory, so the low byte comes first on any host: 0x0102 is written
  // as 02 01 and six zero bytes.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void flag(bool b) { u64(b ? 1 : 0); }
  void bytes(std::span<const uint8_t> b) {
    u64(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void text(std::string_view s) { bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  const std::vector<uint8_t>& out() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// The row count and the byte string are written independently, so a column may claim more or fewer
// rows than its bytes hold.
void write_columns(CaseWriter& w, const std::vector<IsolatedColumn>& cols) {
  w.u64(cols.size());
  for (const IsolatedColumn& c : cols) {
    w.u64(c.col_type);
    w.u64(c.num_rows);
    w.flag(c.null_data);
    w.u64(c.misalign);
    w.bytes(c.bytes);
  }
}

// Writes what the call claims apart from what it holds. An unset length override falls back to the
// real size, and a null flag does not drop the payload, which is still written so that the layout
// stays the same for every call.
void write_call(CaseWriter& w, const IsolatedCall& c) {
  if (c.repeats < 1) throw std::invalid_argument("IsolatedCall: repeats below 1");
  w.u64(static_cast<uint64_t>(c.repeats));
  w.flag(c.null_bundle);
  w.u64(c.bundle_len.value_or(c.bundle.size()));
  w.bytes(c.bundle);
  w.flag(c.null_main);
  w.u64(c.main_len.value_or(c.main.size()));
  write_columns(w, c.main);
  w.flag(c.null_chiplets);
  w.u64(c.chiplets_len.value_or(c.chiplets.size()));
  // The real count follows the claimed one, because the reader needs it to know how many chiplet
  // records come next.
  w.u64(c.chiplets.size());
  for (const IsolatedChiplet& ch : c.chiplets) {
    w.flag(ch.null_columns);
    w.u64(ch.num_columns.value_or(ch.columns.size()));
    w.u64(ch.num_rows);
    write_columns(w, ch.columns);
  }
  w.flag(c.null_label);
  w.u64(c.label_len.value_or(c.label.size()));
  w.text(c.label);
  w.flag(c.null_seed);
  w.bytes(c.seed);
  // Widened as a signed value first, so a negative number keeps its sign in the word: -1 becomes
  // all ones.
  w.u64(static_cast<uint64_t>(static_cast<int64_t>(c.cancel_after_ms)));
  w.u64(c.address_space_limit);
  // From here the flags have the opposite sense to the null flags above: 1 means the out pointer
  // is given.
  w.flag(!c.null_proof_out);
  w.flag(!c.null_proof_out);
  w.flag(!c.null_error_out);
}

std::vector<uint8_t> case_file(std::span<const IsolatedCall> calls, const IsolatedProcess& p) {
  CaseWriter w;
  // Each character fills a whole word, so the mark takes 64 bytes; read_results() reads its own
  // mark the same way.
  for (char ch : std::string_view("ZPRCASE1")) w.u64(static_cast<uint8_t>(ch));
  // The flag tells an unset thread setting from one set to empty text, which would otherwise be
  // written alike.
  w.flag(p.threads.has_value());
  w.text(p.threads.value_or(""));
  w.u64(static_cast<uint64_t>(p.action));
  w.u64(static_cast<uint64_t>(p.action_signal));
  w.u64(static_cast<uint64_t>(p.action_after_calls));
  w.flag(p.keep_proofs);
  w.u64(calls.size());
  for (const IsolatedCall& c : calls) write_call(w, c);
  return w.out();
}

// A cursor over the result file that answers nullopt instead of reading past the end, since a
// probe that died may leave the file cut at any byte.
class ResultReader {
 public:
  explicit ResultReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // pos_ moves only after a successful check, so it never passes the size and the subtraction
  // cannot wrap.
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }
  // The next word is the last one and equals v.
  bool ends_with_word(uint64_t v) const {
    // Looks without moving on. Demanding exactly eight remaining bytes keeps a call record from
    // being taken for the closing word, even if its index has the same value, because a record is
    // longer than one word.
    if (bytes_.size() - pos_ != 8) return false;
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    return w == v;
  }
  std::optional<uint64_t> u64() {
    if (!has(8)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return v;
  }
  std::optional<std::vector<uint8_t>> bytes() {
    const std::optional<uint64_t> n = u64();
    // The length comes from the file, so it is checked against what remains before the slice is
    // taken.
    if (!n || !has(*n)) return std::nullopt;
    std::vector<uint8_t> out(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
                             bytes_.begin() + static_cast<ptrdiff_t>(pos_ + *n));
    pos_ += *n;
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

std::optional<IsolatedCallResult> read_call_result(ResultReader& r) {
  IsolatedCallResult c;
  // Each field is read in its own statement to fix the order. A failed read need not stop the
  // later ones, because one missing field discards the whole record. The index is only required to
  // be present: results are kept in file order.
  const auto index = r.u64();
  const auto code = r.u64();
  const auto has_error = r.u64();
  const auto message = r.bytes();
  const auto proof_len = r.u64();
  auto proof = r.bytes();
  const auto wall = r.u64();
  const auto latency = r.u64();
  const auto contract = r.bytes();
  if (!index || !code || !has_error || !message || !proof_len || !proof || !wall || !latency ||
      !contract)
    return std::nullopt;
  // Goes through int64_t because the code is a signed number in an unsigned word:
  // 0xfffffffffffffffd becomes -3.
  c.code = static_cast<int32_t>(static_cast<int64_t>(*code));
  c.has_error = *has_error != 0;
  c.message.assign(message->begin(), message->end());
  c.proof_len = *proof_len;
  c.proof = std::move(*proof);
  c.wall_seconds = static_cast<double>(*wall) * 1e-9;
  const auto ns = static_cast<int64_t>(*latency);
  // Any negative latency becomes -1, the mark for no measurement, which describe() leaves out.
  c.cancel_latency_seconds = ns < 0 ? -1.0 : static_cast<double>(ns) * 1e-9;
  c.contract.assign(contract->begin(), contract->end());
  return c;
}

// A file that cannot be opened reads as empty, so a child that died before writing anything simply
// yields no results.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Reads what the probe wrote; `finished` only when its closing word arrived.
void read_results(const std::filesystem::path& path, IsolatedOutcome& out) {
  ResultReader r(read_file(path));
  for (char ch : std::string_view("ZPRRES01")) {
    // At the end of the data u64() is nullopt, which differs from every character, so a short file
    // stops here too.
    if (r.u64() != static_cast<uint64_t>(static_cast<uint8_t>(ch))) return;
  }
  for (;;) {
    // Tested before each record, since the closing word would otherwise be read as the start of
    // one. Records completed before a cut stay in out.calls, so a test can see how far the probe
    // got.
    if (r.ends_with_word(0xD0E)) {
      out.finished = true;
      return;
    }
    std::optional<IsolatedCallResult> c = read_call_result(r);
    if (!c) return;
    out.calls.push_back(std::move(*c));
  }
}

// The emulator's words, separated by '|'.
std::vector<std::string> split_list(std::string_view list) {
  // \"a|b\" gives a and b. An empty list gives no words, and a trailing separator adds no empty
  // word.
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t semi = list.find('|');
    out.emplace_back(list.substr(0, semi));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

// A fresh private directory for one run's files, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zintra-probe-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and the directory's name
    // is known only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code form reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts the probe, behind the emulator's words if there are any, and returns its pid, or -1 if it
// could not be started. posix_spawn does not search PATH, so the first word must be a path to the
// executable.
pid_t spawn_probe(const std::filesystem::path& case_path, const std::filesystem::path& result_path,
                  const std::filesystem::path& log_path) {
  std::vector<std::string> args = split_list(ZINTRA_PROBE_EMULATOR);
  args.push_back(ZINTRA_PROBE_PATH);
  args.push_back(case_path.string());
  args.push_back(result_path.string());
  // argv points into the strings of args, so it is filled only once args is complete; a later
  // push_back could move them.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is opened on the log first and standard output is then made a copy of it, so
  // both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child until the deadline, then kills it; fills how it ended.
void await_child(pid_t pid, double timeout_seconds, IsolatedOutcome& out) {
  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(timeout_seconds));
  int status = 0;
  struct rusage ru {};
  // The pause doubles from 0.5 ms up to 20 ms: a short run is timed closely, while a long one
  // costs few wake-ups. The measured time can exceed the true one by about one pause.
  auto pause = std::chrono::microseconds(500);
  bool timed_out = false;
  for (;;) {
    // wait4 rather than waitpid, because it also gives the resource usage of this one child.
    const pid_t got = wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) throw std::runtime_error("wait4 failed");
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child, so no zombie remains, and fills ru for the peak
      // memory below.
      while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
      }
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  out.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Linux gives ru_maxrss in KiB, so it needs no conversion.
  out.peak_rss_kb = static_cast<uint64_t>(ru.ru_maxrss);
  // Comes first because the status of a child killed here also reads as a signal, which would hide
  // the timeout.
  if (timed_out) {
    out.end = IsolatedEnd::TimedOut;
    out.signal = SIGKILL;
  } else if (WIFEXITED(status)) {
    out.end = IsolatedEnd::Exited;
    out.exit_status = WEXITSTATUS(status);
  } else {
    out.end = IsolatedEnd::Signalled;
    out.signal = WTERMSIG(status);
  }
}

// The file's text, its middle cut when it is long: a sanitizer report's first lines name the
// fault, its last ones the summary.
std::string head_and_tail(const std::filesystem::path& path, size_t head, size_t tail) {
  const std::vector<uint8_t> all = read_file(path);
  const std::string text(all.begin(), all.end());
  // With 6144 and 2048, a text of up to 8192 bytes is returned whole, and one of 10000 loses the
  // 1808 bytes in its middle.
  if (text.size() <= head + tail) return text;
  return text.substr(0, head) + "\n[...]\n" + text.substr(text.size() - tail);
}

// Bytes per value for the type codes 0 to 5. An unknown code counts as one byte, so a record with
// a bad type can still be copied and sent to the probe.
size_t width_of(uint8_t col_type) {
  static constexpr size_t WIDTHS[] = {1, 1, 2, 4, 8, 16};
  return col_type < 6 ? WIDTHS[col_type] : 1;
}

}  // namespace

// Gives the whole outcome as text for a failed check: how the process ended, one line per
// completed call, then the log.
std::string IsolatedOutcome::describe() const {
  std::ostringstream s;
  switch (end) {
    case IsolatedEnd::Exited:
      s << "exited with status " << exit_status;
      break;
    case IsolatedEnd::Signalled:
      s << "killed by signal " << signal;
      break;
    case IsolatedEnd::TimedOut:
      s << "timed out";
      break;
    case IsolatedEnd::SpawnFailed:
      s << "could not be started";
      break;
  }
  s << " after " << wall_seconds << " s, peak RSS " << peak_rss_kb << " KiB, "
    << (finished ? "finished" : "unfinished") << "\n";
  for (size_t i = 0; i < calls.size(); ++i) {
    const IsolatedCallResult& c = calls[i];
    s << "call " << i << ": code " << c.code;
    if (c.code == ZINTRA_OK) s << ", proof of " << c.proof_len << " bytes";
    if (!c.message.empty()) s << ", \"" << c.message << "\"";
    s << ", " << c.wall_seconds << " s";
    if (c.cancel_latency_seconds >= 0)
      s << ", cancel to return " << c.cancel_latency_seconds << " s";
    if (!c.contract.empty()) s << ", BROKEN: " << c.contract;
    s << "\n";
  }
  if (!stderr_text.empty()) s << "stderr:\n" << stderr_text;
  return s.str();
}

IsolatedOutcome prove_isolated(const IsolatedCall& call, const IsolatedProcess& process) {
  return prove_isolated(std::span<const IsolatedCall>(&call, 1), process);
}

IsolatedOutcome prove_isolated(std::span<const IsolatedCall> calls,
                               const IsolatedProcess& process) {
  // Removes the directory on every way out, exceptions included, so all that the caller needs is
  // copied into out before the return.
  const TempDir dir;
  const std::filesystem::path case_path = dir.path() / "case";
  const std::filesystem::path result_path = dir.path() / "result";
  const std::filesystem::path log_path = dir.path() / "stderr";
  {
    // The enclosing block closes the stream, and so flushes it, before the child opens the file.
    const std::vector<uint8_t> bytes = case_file(calls, process);
    std::ofstream f(case_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write the probe's case file");
  }
  IsolatedOutcome out;
  const pid_t pid = spawn_probe(case_path, result_path, log_path);
  // No child exists to wait for and no files to read, so out goes back as constructed.
  if (pid < 0) return out;
  await_child(pid, process.timeout_seconds, out);
  // Read only after the child has ended, and whatever the ending: a crash or timeout can still
  // leave finished calls behind.
  read_results(result_path, out);
  out.stderr_text = head_and_tail(log_path, 6144, 2048);
  return out;
}

IsolatedColumn isolated_column(const ZintraWitnessColumn& record) {
  IsolatedColumn c{.col_type = record.col_type, .num_rows = record.num_rows};
  if (record.data == nullptr) {
    // The type and row count are kept, so the probe can pass a null pointer together with a
    // nonzero row count.
    c.null_data = true;
    return c;
  }
  const auto* p = static_cast<const uint8_t*>(record.data);
  // Trusts the record's row count: data must hold num_rows times the type's width in bytes, e.g.
  // 16 rows of type 3 read 64 bytes.
  c.bytes.assign(p, p + record.num_rows * width_of(record.col_type));
  return c;
}

IsolatedColumn isolated_column(const ColumnData& column) {
  const std::span<const uint8_t> b = column.bytes();
  return {.col_type = static_cast<uint8_t>(column.col_type()),
          .num_rows = column.len(),
          .bytes = std::vector<uint8_t>(b.begin(), b.end())};
}

IsolatedColumn isolated_column(const TraceColumnDesc& column, uint64_t num_rows) {
  // Absent fields become type 0 and no bytes while the row count stays, so an incomplete
  // description still makes a column.
  return {.col_type = column.col_type.value_or(0),
          .num_rows = num_rows,
          .bytes = column.data.value_or(Bytes{})};
}

std::vector<IsolatedColumn> isolated_columns(std::span<const ZintraWitnessColumn> records) {
  std::vector<IsolatedColumn> out;
  for (const ZintraWitnessColumn& r : records) out.push_back(isolated_column(r));
  return out;
}

IsolatedChiplet isolated_chiplet(const ColumnTrace& trace) {
  IsolatedChiplet ch{.num_rows = trace.num_rows()};
  for (const ColumnData& c : trace.columns()) ch.columns.push_back(isolated_column(c));
  return ch;
}

IsolatedChiplet isolated_chiplet(const TraceDesc& trace) {
  // The row count is set first because the columns below take theirs from it.
  IsolatedChiplet ch{.num_rows = trace.num_rows.value_or(0)};
  for (const TraceColumnDesc& c : trace.columns.value_or(std::vector<TraceColumnDesc>{}))
    ch.columns.push_back(isolated_column(c, ch.num_rows));
  return ch;
}

IsolatedCall isolated_call(const BundleDesc& desc) {
  IsolatedCall call{.bundle = build_bundle(desc)};
  // The main trace has no row count of its own in a call; each column carries one.
  if (desc.main_trace) call.main = isolated_chiplet(*desc.main_trace).columns;
  for (const TraceDesc& t : desc.chiplet_traces.value_or(std::vector<TraceDesc>{}))
    call.chiplets.push_back(isolated_chiplet(t));
  return call;
}

IsolatedCall isolated_call(std::vector<uint8_t> bundle, const WitnessSet& witness) {
  IsolatedCall call{.bundle = std::move(bundle)};
  call.main = isolated_chiplet(witness.main).columns;
  for (const ColumnTrace& t : witness.chiplets) call.chiplets.push_back(isolated_chiplet(t));
  return call;
}

IsolatedCall isolated_call(const ExampleProgram& program) {
  return {.bundle = program.bundle, .main = isolated_columns(program.witness)};
}

IsolatedCall isolated_call(const Sha256HostProgram& program) {
  IsolatedCall call{.bundle = program.bundle, .main = isolated_columns(program.main_witness)};
  // The chiplet's row count is taken from its witness, not from the column records, which carry
  // their own.
  call.chiplets.push_back({.columns = isolated_columns(program.chiplet_columns),
                           .num_rows = program.chiplet_witness.num_rows});
  return call;
}

// Returns verify_proof()'s text, or one starting with \"decode: \" when the bundle itself is
// refused, so the two cases can be told apart. Only the bundle and label contents are used: null
// flags and length overrides in the call have no effect here.
std::string verify_isolated_proof(const IsolatedCall& call, std::span<const uint8_t> proof) {
  const AlignedBundle aligned(call.bundle);
  if (const Status verified = verify_bundle(aligned.bytes()); !verified.ok())
    return "decode: " + verified.error().message();
  const Result<DecodedBundle> statement = decode_bundle(aligned.bytes());
  if (!statement.ok()) return "decode: " + statement.error().message();
  return verify_proof(statement.value(), call.label, proof);
}

bool address_space_limit_supported() {
#ifdef ZINTRA_TEST_SANITIZED
  // AddressSanitizer, for one, reserves a huge range of address space for its shadow memory, so a
  // limit would stop the probe before the prover met it.
  return false;
#else
  return std::string_view(ZINTRA_PROBE_EMULATOR).empty();
#endif
}

// The factor by which to stretch time limits. The two causes multiply: a sanitized build under an
// emulator gives 5 * 30 = 150.
double isolated_time_scale() {
  double scale = 1;
#ifdef ZINTRA_TEST_SANITIZED
  scale *= 5;
#endif
  if (!std::string_view(ZINTRA_PROBE_EMULATOR).empty()) scale *= 30;
  return scale;
}

}  // namespace zintra::test
