// The prove probe: runs prove calls described by a case file through zintra.h, in a process of
// its own, and writes what each call returned. It links the shared library only, so a crash,
// a hang, an abort or a sanitizer report ends this process and not the test that started it
// (tests/support/isolated_prove.h writes the case file, spawns this program and reads the
// result file).
//
// Usage: zintra_prove_probe <case file> <result file>
//
// Every integer of both files is a little-endian u64; a byte string is its length, then its
// bytes. Case file: "ZPRCASE1", threads (set flag, text), action (0 none, 1 raise a signal,
// 2 hang), its signal, the number of finished calls after which it happens, keep-proofs flag,
// the number of call entries, then per entry: repeats; bundle (null flag, length argument,
// bytes); main list (null flag, count argument, columns); chiplet list (null flag, count
// argument, chiplets: null columns flag, num_columns argument, num_rows, columns); label (as
// the bundle); seed (null flag, 32 bytes); cancel delay in ms (-1 no token, 0 requested
// before the call); soft address-space limit (0 none); the three out-pointer flags
// (proof, length, error). A column: col_type, num_rows, null data flag, misalignment, bytes.
// Result file: "ZPRRES01", then per finished call: index, code, error-record flag, message,
// proof length, proof bytes (when kept), wall time in ns, ns from the cancel request to the
// return (-1: not requested before the return), contract text (empty when the call kept
// zintra.h's promises on its out-pointers and inputs); after the last call the word 0xD0E.
//
// Each input buffer (bundle, label, seed, record lists, column data) is allocated at exactly
// its byte length: under AddressSanitizer from the heap, which sees any read past it;
// otherwise its end is placed against an inaccessible guard page, so an over-read faults, and
// its pages are read-only, so a write faults.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zintra.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PROBE_ASAN 1
#endif

#ifdef PROBE_ASAN
// A hostile size must meet the library's allocation failure as it does in a shipped build,
// not the sanitizer's own report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "zintra_prove_probe: %s\n", what);
  std::exit(2);
}

class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t u64() {
    if (bytes_.size() - pos_ < 8) fail("case file truncated");
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return v;
  }
  Bytes bytes() {
    const uint64_t n = u64();
    if (bytes_.size() - pos_ < n) fail("case file truncated");
    Bytes out(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
              bytes_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

class Writer {
 public:
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    u64(n);
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // Appends the pending bytes to the file and flushes them, so a later crash keeps them.
  void flush_to(std::FILE* f) {
    if (std::fwrite(out_.data(), 1, out_.size(), f) != out_.size() || std::fflush(f) != 0)
      fail("cannot write the result file");
    out_.clear();
  }

 private:
  Bytes out_;
};

// One input buffer of exactly `size` bytes after `offset` bytes of lead-in, its start aligned
// to `align` (a power of two) before the offset.
class Buffer {
 public:
  Buffer(const Bytes& content, size_t offset, size_t align) : size_(offset + content.size()) {
#ifdef PROBE_ASAN
    void* p = nullptr;
    if (posix_memalign(&p, std::max(align, sizeof(void*)), size_) != 0) fail("out of memory");
    heap_.reset(static_cast<uint8_t*>(p));
    base_ = heap_.get();
#else
    map_guarded(align);
#endif
    if (!content.empty()) std::memcpy(base_ + offset, content.data(), content.size());
    if (map_ != nullptr) mprotect(map_, map_len_ - page(), PROT_READ);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (map_ != nullptr) munmap(map_, map_len_);
  }
  const uint8_t* at(size_t offset) const { return base_ + offset; }

 private:
  static size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  // The buffer ends where the guard page begins, up to the alignment it needs.
  void map_guarded(size_t align) {
    const size_t p = page();
    map_len_ = (size_ + align + p - 1) / p * p + p;
    void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {  // out of mappings: a plain heap buffer
      heap_.reset(static_cast<uint8_t*>(std::malloc(size_ + align)));
      if (heap_ == nullptr) fail("out of memory");
      base_ = heap_.get() + (align - reinterpret_cast<uintptr_t>(heap_.get()) % align) % align;
      map_len_ = 0;
      return;
    }
    map_ = static_cast<uint8_t*>(m);
    uint8_t* guard = map_ + map_len_ - p;
    mprotect(guard, p, PROT_NONE);
    base_ = guard - size_;
    base_ -= reinterpret_cast<uintptr_t>(base_) % align;
  }

  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  size_t size_;
  std::unique_ptr<uint8_t, Free> heap_;
  uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
  uint8_t* base_ = nullptr;
};

size_t width_of(uint64_t col_type) {
  static constexpr size_t WIDTHS[] = {1, 1, 2, 4, 8, 16};
  return col_type < 6 ? WIDTHS[col_type] : 1;
}

struct Region {  // a pointer and length argument
  bool null = false;
  uint64_t len_arg = 0;
  Bytes bytes;
  std::unique_ptr<Buffer> buffer;
  const uint8_t* ptr() const { return null ? nullptr : buffer->at(0); }
};

Region read_region(Reader& r) {
  Region g;
  g.null = r.u64() != 0;
  g.len_arg = r.u64();
  g.bytes = r.bytes();
  g.buffer = std::make_unique<Buffer>(g.bytes, 0, 16);
  return g;
}

struct Column {
  ZintraWitnessColumn record{};
  Bytes bytes;
  size_t misalign = 0;
  std::unique_ptr<Buffer> buffer;
};

std::vector<Column> read_columns(Reader& r) {
  std::vector<Column> cols(r.u64());
  for (Column& c : cols) {
    c.record.col_type = static_cast<uint8_t>(r.u64());
    c.record.num_rows = r.u64();
    const bool null_data = r.u64() != 0;
    c.misalign = r.u64();
    c.bytes = r.bytes();
    c.buffer = std::make_unique<Buffer>(c.bytes, c.misalign, width_of(c.record.col_type));
    c.record.data = null_data ? nullptr : c.buffer->at(c.misalign);
  }
  return cols;
}

// A list of C records in a buffer of exactly their size.
template <class T>
std::unique_ptr<Buffer> record_buffer(const std::vector<T>& records) {
  Bytes raw(records.size() * sizeof(T));
  if (!raw.empty()) std::memcpy(raw.data(), records.data(), raw.size());
  return std::make_unique<Buffer>(raw, 0, alignof(T));
}

struct Chiplet {
  bool null_columns = false;
  uint64_t num_columns_arg = 0;
  uint64_t num_rows = 0;
  std::vector<Column> columns;
  std::unique_ptr<Buffer> records;
};

struct Call {
  uint64_t repeats = 1;
  Region bundle;
  bool null_main = false;
  uint64_t main_count = 0;
  std::vector<Column> main;
  std::unique_ptr<Buffer> main_records;
  bool null_chiplets = false;
  uint64_t chiplet_count = 0;
  std::vector<Chiplet> chiplets;
  std::unique_ptr<Buffer> chiplet_records;
  Region label;
  bool null_seed = false;
  std::unique_ptr<Buffer> seed;
  int64_t cancel_after_ms = -1;
  uint64_t address_space_limit = 0;
  bool want_proof = true, want_len = true, want_error = true;
};

std::unique_ptr<Buffer> column_records(const std::vector<Column>& cols) {
  std::vector<ZintraWitnessColumn> recs;
  for (const Column& c : cols) recs.push_back(c.record);
  return record_buffer(recs);
}

Call read_call(Reader& r) {
  Call c;
  c.repeats = r.u64();
  c.bundle = read_region(r);
  c.null_main = r.u64() != 0;
  c.main_count = r.u64();
  c.main = read_columns(r);
  c.main_records = column_records(c.main);
  c.null_chiplets = r.u64() != 0;
  c.chiplet_count = r.u64();
  c.chiplets.resize(r.u64());
  std::vector<ZintraChipletWitness> recs;
  for (Chiplet& ch : c.chiplets) {
    ch.null_columns = r.u64() != 0;
    ch.num_columns_arg = r.u64();
    ch.num_rows = r.u64();
    ch.columns = read_columns(r);
    ch.records = column_records(ch.columns);
    recs.push_back({ch.null_columns
                        ? nullptr
                        : reinterpret_cast<const ZintraWitnessColumn*>(ch.records->at(0)),
                    ch.num_columns_arg, ch.num_rows});
  }
  c.chiplet_records = record_buffer(recs);
  c.label = read_region(r);
  c.null_seed = r.u64() != 0;
  const Bytes seed = r.bytes();
  if (seed.size() != 32) fail("seed is not 32 bytes");
  c.seed = std::make_unique<Buffer>(seed, 0, 1);
  c.cancel_after_ms = static_cast<int64_t>(r.u64());
  c.address_space_limit = r.u64();
  c.want_proof = r.u64() != 0;
  c.want_len = r.u64() != 0;
  c.want_error = r.u64() != 0;
  // Proof bytes handed out without their length could not be released.
  if (c.want_proof && !c.want_len) fail("a proof out-pointer needs a length out-pointer");
  return c;
}

// Requests cancellation `ms` after start() unless the call returned first.
class Canceller {
 public:
  Canceller(ZintraCancelToken* token, int64_t ms) : token_(token), ms_(ms) {}
  void start() {
    if (ms_ <= 0) {
      if (ms_ == 0) request();
      return;
    }
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(ms_), [this] { return returned_; }))
        request();
    });
  }
  // The ns from the request to now, or -1 when none was made; ends the thread.
  int64_t finish() {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      returned_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (!requested_) return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - requested_at_).count();
  }

 private:
  void request() {
    requested_at_ = Clock::now();
    zintra_cancel_request(token_);
    requested_ = true;
  }
  ZintraCancelToken* token_;
  int64_t ms_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool returned_ = false;
  bool requested_ = false;  // written before returned_ is read under the mutex
  Clock::time_point requested_at_;
};

// What zintra.h promises about the out-pointers and the caller's inputs, as a text naming the
// first promise broken (empty when all hold).
std::string contract(const Call& c, int32_t code, uint8_t* proof, size_t len, ZintraError* err,
                     uint8_t* proof_sentinel, size_t len_sentinel, ZintraError* err_sentinel) {
  if (c.want_error && err == err_sentinel) return "error_out not cleared";
  if (code == ZINTRA_OK) {
    if (c.want_error && err != nullptr) return "success with an error record";
    if (c.want_proof && proof == nullptr) return "success without proof bytes";
  } else {
    if (c.want_proof && proof != proof_sentinel) return "proof_out written on failure";
    if (c.want_len && len != len_sentinel) return "proof_len_out written on failure";
    if (c.want_error && err != nullptr &&
        (err->code != code || err->message == nullptr ||
         err->message_size != std::strlen(err->message) + 1))
      return "error record inconsistent with the result";
  }
  if (code == 10 || code < 0 || code > 11) return "undocumented result code";
  for (const Column& col : c.main)
    if (col.record.data != nullptr &&
        std::memcmp(col.buffer->at(col.misalign), col.bytes.data(), col.bytes.size()) != 0)
      return "main witness bytes written";
  for (const Chiplet& ch : c.chiplets)
    for (const Column& col : ch.columns)
      if (col.record.data != nullptr &&
          std::memcmp(col.buffer->at(col.misalign), col.bytes.data(), col.bytes.size()) != 0)
        return "chiplet witness bytes written";
  return {};
}

void set_soft_address_limit(rlim_t limit) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0) fail("getrlimit failed");
  rl.rlim_cur = limit;
  if (setrlimit(RLIMIT_AS, &rl) != 0) fail("setrlimit failed");
}

void run_call(const Call& c, uint64_t index, bool keep_proofs, Writer& w) {
  ZintraCancelToken* token = c.cancel_after_ms >= 0 ? zintra_cancel_new() : nullptr;
  Canceller canceller(token, c.cancel_after_ms);
  struct rlimit saved;
  if (getrlimit(RLIMIT_AS, &saved) != 0) fail("getrlimit failed");
  if (c.address_space_limit != 0) set_soft_address_limit(c.address_space_limit);

  uint8_t* proof_sentinel = reinterpret_cast<uint8_t*>(uintptr_t{0x1});
  const size_t len_sentinel = 0x5a5a5a5a;
  uint8_t* proof = proof_sentinel;
  size_t len = len_sentinel;
  ZintraError* const err_sentinel = reinterpret_cast<ZintraError*>(uintptr_t{0x1});
  ZintraError* err = err_sentinel;
  const auto* main = reinterpret_cast<const ZintraWitnessColumn*>(c.main_records->at(0));
  const auto* chiplets = reinterpret_cast<const ZintraChipletWitness*>(c.chiplet_records->at(0));
  const Clock::time_point start = Clock::now();
  canceller.start();
  const int32_t code = zintra_prove_b128_default(
      c.bundle.ptr(), c.bundle.len_arg, c.null_main ? nullptr : main, c.main_count,
      c.null_chiplets ? nullptr : chiplets, c.chiplet_count, c.label.ptr(), c.label.len_arg,
      c.null_seed ? nullptr : c.seed->at(0), token, c.want_proof ? &proof : nullptr,
      c.want_len ? &len : nullptr, c.want_error ? &err : nullptr);
  const int64_t latency = canceller.finish();
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  if (c.address_space_limit != 0) set_soft_address_limit(saved.rlim_cur);

  const std::string broken =
      contract(c, code, proof, len, err, proof_sentinel, len_sentinel, err_sentinel);
  if (err == err_sentinel) err = nullptr;
  const bool has_error = code != ZINTRA_OK && c.want_error && err != nullptr;
  const char* message = has_error ? zintra_error_message(err) : "";
  const bool has_proof = code == ZINTRA_OK && c.want_proof && proof != nullptr;
  const size_t proof_len = code == ZINTRA_OK && c.want_len ? len : 0;
  w.u64(index);
  w.u64(static_cast<uint64_t>(static_cast<int64_t>(code)));
  w.u64(has_error ? 1 : 0);
  w.bytes(message, std::strlen(message));
  w.u64(proof_len);
  w.bytes(proof, keep_proofs && has_proof && c.want_len ? len : 0);
  w.u64(static_cast<uint64_t>(wall));
  w.u64(static_cast<uint64_t>(latency));
  w.bytes(broken.data(), broken.size());
  if (has_proof) zintra_free_proof(proof, c.want_len ? len : 0);
  if (has_error) zintra_free_error(err);
  zintra_cancel_free(token);
}

Bytes read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot open the case file");
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: zintra_prove_probe <case file> <result file>");
  Reader r(read_file(argv[1]));
  const Bytes magic = {'Z', 'P', 'R', 'C', 'A', 'S', 'E', '1'};
  for (uint8_t m : magic)
    if (r.u64() != m) fail("not a case file");
  const bool threads_set = r.u64() != 0;
  const Bytes threads = r.bytes();
  const uint64_t action = r.u64();
  const int action_signal = static_cast<int>(r.u64());
  const uint64_t action_after = r.u64();
  const bool keep_proofs = r.u64() != 0;
  std::vector<Call> calls(r.u64());
  for (Call& c : calls) c = read_call(r);
  if (!r.done()) fail("trailing bytes in the case file");

  // The pool reads the variable once, when the first call builds it.
  if (threads_set) {
    setenv("ZINTRA_THREADS", std::string(threads.begin(), threads.end()).c_str(), 1);
  } else {
    unsetenv("ZINTRA_THREADS");
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) fail("cannot open the result file");
  Writer w;
  for (char ch : std::string("ZPRRES01")) w.u64(static_cast<uint8_t>(ch));
  w.flush_to(out);
  uint64_t index = 0;
  auto act = [&] {
    if (action == 1 && index == action_after) raise(action_signal);
    if (action == 2 && index == action_after)
      for (;;) pause();
  };
  for (const Call& c : calls) {
    for (uint64_t k = 0; k < c.repeats; ++k) {
      act();
      run_call(c, index++, keep_proofs, w);
      w.flush_to(out);
    }
  }
  act();
  w.u64(0xD0E);
  w.flush_to(out);
  std::fclose(out);
  return 0;
}
