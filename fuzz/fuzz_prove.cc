// libFuzzer target over the whole prove call: a bundle and its witness (prove_input.h) through
// zintra_prove_b128_default, in process. Every input must end with a documented result code;
// a crash, a hang, an abort, a sanitizer report, a leak or an undocumented code is a finding.
//
// Inputs whose declared sizes pass a small bound are refused before the call: the heights (the
// bundle's num_rows, each chiplet witness's and column's num_rows) MAX_ROWS and the witness
// buffers MAX_WITNESS_BYTES in all. An honest but large statement is not a finding. The query
// counts need no bound here: the library refuses counts above ZINTRA_MAX_NUM_QUERIES and
// ZINTRA_MAX_OUTER_QUERIES before any work.
//
// Switches (environment, read once):
//   ZINTRA_FUZZ_VERIFY=1  a proof handed out (code 0) must pass the test-side verifier (the
//                         prover refuses witnesses that do not satisfy their statement).
//   ZINTRA_FUZZ_STRICT=1  code 7 (an internal fault) and messages naming an invariant
//                         violation are findings too.
// scripts/fuzz.sh and the regression replay turn both on.
//   ZINTRA_FUZZ_TRACE=1   each input's code and message go to stderr, for triage.
// The pool runs 2 threads unless ZINTRA_THREADS says otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "prove_input.h"
#include "schemas/bundle_generated.h"
#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"
#include "testkit/verifier.h"
#include "zintra.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using zintra::fuzz::FuzzChiplet;
using zintra::fuzz::FuzzColumn;
using zintra::fuzz::ProveInput;

constexpr uint64_t MAX_ROWS = 1024;
constexpr uint64_t MAX_WITNESS_BYTES = uint64_t{1} << 20;
constexpr char LABEL[] = "zintra-fuzz-prove";

bool g_verify = false;
bool g_strict = false;
bool g_trace = false;

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "zintra_fuzz_prove: %s\n", what.c_str());
  __builtin_trap();
}

// The height the bundle declares, when its bytes verify (else 0: the call refuses it).
uint64_t declared_rows(const std::vector<uint8_t>& bundle) {
  const zintra::AlignedBundle aligned(bundle);
  if (!zintra::verify_bundle(aligned.bytes()).ok()) return 0;
  return zintra::fbs::bundle::GetBundle(aligned.bytes().data())->num_rows();
}

uint64_t buffer_bytes(const FuzzColumn& c) {
  return c.null_data
             ? 0
             : c.misalign + uint64_t{c.num_rows} * zintra::fuzz::fuzz_column_width(c.col_type);
}

bool within_bounds(const ProveInput& in) {
  if (declared_rows(in.bundle) > MAX_ROWS) return false;
  uint64_t total = 0;
  auto columns_fit = [&](const std::vector<FuzzColumn>& cols) {
    for (const FuzzColumn& c : cols) {
      if (c.num_rows > MAX_ROWS) return false;
      total += buffer_bytes(c);
    }
    return true;
  };
  if (!columns_fit(in.main)) return false;
  for (const FuzzChiplet& ch : in.chiplets)
    if (ch.num_rows > MAX_ROWS || !columns_fit(ch.columns)) return false;
  return total <= MAX_WITNESS_BYTES;
}

// The caller's buffers: each column's elements in a block of exactly num_rows elements after
// its misalignment, the encoded bytes cut or zero-padded to fit.
class Witness {
 public:
  explicit Witness(const ProveInput& in) {
    main_ = records(in.main);
    for (const FuzzChiplet& ch : in.chiplets) chiplet_columns_.push_back(records(ch.columns));
    for (size_t i = 0; i < in.chiplets.size(); ++i) {
      const FuzzChiplet& ch = in.chiplets[i];
      chiplets_.push_back({ch.null_columns ? nullptr : chiplet_columns_[i].data(),
                           chiplet_columns_[i].size(), ch.num_rows});
    }
  }
  const std::vector<ZintraWitnessColumn>& main() const { return main_; }
  const std::vector<ZintraChipletWitness>& chiplets() const { return chiplets_; }

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(16)); }
  };
  std::vector<ZintraWitnessColumn> records(const std::vector<FuzzColumn>& cols) {
    std::vector<ZintraWitnessColumn> out;
    for (const FuzzColumn& c : cols) {
      const void* data = nullptr;
      if (!c.null_data) {
        const uint64_t n = buffer_bytes(c);
        buffers_.emplace_back(new (std::align_val_t(16)) uint8_t[n]());
        uint8_t* b = buffers_.back().get();
        const uint64_t copied = std::min<uint64_t>(c.data.size(), n - c.misalign);
        if (copied != 0) std::memcpy(b + c.misalign, c.data.data(), copied);
        data = b + c.misalign;
      }
      out.push_back({c.col_type, c.num_rows, data});
    }
    return out;
  }
  std::vector<std::unique_ptr<uint8_t[], AlignedFree>> buffers_;
  std::vector<ZintraWitnessColumn> main_;
  std::vector<std::vector<ZintraWitnessColumn>> chiplet_columns_;
  std::vector<ZintraChipletWitness> chiplets_;
};

void check_proof(const std::vector<uint8_t>& bundle, const uint8_t* proof, size_t len) {
  const zintra::AlignedBundle aligned(bundle);
  const zintra::Result<zintra::DecodedBundle> statement = zintra::decode_bundle(aligned.bytes());
  if (!statement.ok()) finding("code 0 for a bundle that does not decode");
  const std::string verdict =
      zintra::test::verify_proof(statement.value(), LABEL, std::span<const uint8_t>(proof, len));
  if (verdict != "ok") finding("code 0 with a proof the verifier rejects: " + verdict);
}

void check_outcome(int32_t code, const ZintraError* err) {
  const bool documented = (code >= 0 && code <= 9) || code == 11;
  if (!documented) finding("undocumented result code " + std::to_string(code));
  if (code == ZINTRA_OK) {
    if (g_trace) std::fprintf(stderr, "zintra_fuzz_prove: code 0\n");
    return;
  }
  if (err == nullptr || err->code != code) finding("error record missing or with another code");
  const std::string message = zintra_error_message(err);
  if (g_trace) std::fprintf(stderr, "zintra_fuzz_prove: code %d: %s\n", code, message.c_str());
  if (g_strict && (code == ZINTRA_ERR_PANIC || message.find("nvariant") != std::string::npos))
    finding("code " + std::to_string(code) + ": " + message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ZINTRA_THREADS", "2", 0);
  g_verify = switch_on("ZINTRA_FUZZ_VERIFY");
  g_strict = switch_on("ZINTRA_FUZZ_STRICT");
  g_trace = switch_on("ZINTRA_FUZZ_TRACE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProveInput in = zintra::fuzz::parse_prove_input({data, size});
  if (!within_bounds(in)) return -1;
  const Witness w(in);
  static const uint8_t seed[32] = {0x5e};
  uint8_t* proof = nullptr;
  size_t len = 0;
  ZintraError* err = nullptr;
  const int32_t code = zintra_prove_b128_default(
      in.bundle.data(), in.bundle.size(), w.main().data(), w.main().size(), w.chiplets().data(),
      w.chiplets().size(), reinterpret_cast<const uint8_t*>(LABEL), std::strlen(LABEL), seed,
      nullptr, &proof, &len, &err);
  check_outcome(code, err);
  if (code == ZINTRA_OK && g_verify) check_proof(in.bundle, proof, len);
  zintra_free_proof(proof, len);
  zintra_free_error(err);
  return 0;
}

// Structure-aware mutation: one part of the input (the bundle bytes, a column's bytes, a
// shape field, the lists) changes, or the whole encoding as bytes.
namespace {

std::vector<FuzzColumn>* pick_table(ProveInput& in, std::minstd_rand& rng) {
  const size_t n = 1 + in.chiplets.size();
  const size_t t = rng() % n;
  return t == 0 ? &in.main : &in.chiplets[t - 1].columns;
}

void mutate_bytes(std::vector<uint8_t>& bytes, size_t room) {
  const size_t size = bytes.size();
  bytes.resize(size + room);
  bytes.resize(LLVMFuzzerMutate(bytes.data(), size, bytes.size()));
}

uint32_t mutate_rows(uint32_t rows, std::minstd_rand& rng) {
  switch (rng() % 6) {
    case 0:
      return rows * 2;
    case 1:
      return rows / 2;
    case 2:
      return rows + 1;
    case 3:
      return 0;
    case 4:
      return 1u << (rng() % 32);
    default:
      return static_cast<uint32_t>(rng());
  }
}

void mutate_shape(ProveInput& in, std::minstd_rand& rng) {
  if (!in.chiplets.empty() && rng() % 4 == 0) {
    FuzzChiplet& ch = in.chiplets[rng() % in.chiplets.size()];
    if (rng() % 4 == 0) {
      ch.null_columns = !ch.null_columns;
    } else {
      ch.num_rows = mutate_rows(ch.num_rows, rng);
    }
    return;
  }
  std::vector<FuzzColumn>& cols = *pick_table(in, rng);
  if (cols.empty()) return;
  FuzzColumn& c = cols[rng() % cols.size()];
  switch (rng() % 4) {
    case 0:
      c.col_type = static_cast<uint8_t>(rng() % 8 == 0 ? rng() : rng() % 6);
      break;
    case 1:
      c.num_rows = mutate_rows(c.num_rows, rng);
      break;
    case 2:
      c.misalign = static_cast<uint8_t>(rng() % 16);
      break;
    default:
      c.null_data = !c.null_data;
  }
}

void mutate_lists(ProveInput& in, std::minstd_rand& rng) {
  switch (rng() % 5) {
    case 0: {  // a column copied, within or across tables
      std::vector<FuzzColumn>& from = *pick_table(in, rng);
      std::vector<FuzzColumn>& to = *pick_table(in, rng);
      if (!from.empty())
        to.insert(to.begin() + static_cast<ptrdiff_t>(rng() % (to.size() + 1)),
                  from[rng() % from.size()]);
      break;
    }
    case 1: {
      std::vector<FuzzColumn>& cols = *pick_table(in, rng);
      if (!cols.empty()) cols.erase(cols.begin() + static_cast<ptrdiff_t>(rng() % cols.size()));
      break;
    }
    case 2: {
      std::vector<FuzzColumn>& cols = *pick_table(in, rng);
      if (cols.size() > 1) std::swap(cols[rng() % cols.size()], cols[rng() % cols.size()]);
      break;
    }
    case 3:
      if (!in.chiplets.empty()) {
        in.chiplets.erase(in.chiplets.begin() + static_cast<ptrdiff_t>(rng() % in.chiplets.size()));
      }
      break;
    default:
      if (!in.chiplets.empty()) {
        in.chiplets.push_back(in.chiplets[rng() % in.chiplets.size()]);
      } else {
        in.chiplets.push_back(FuzzChiplet{.num_rows = 1});
      }
  }
}

// Every column takes its table's height, its bytes cut or zero-padded to match: after the
// bundle's num_rows changed, the witness follows.
void follow_heights(ProveInput& in) {
  const uint64_t rows = declared_rows(in.bundle);
  auto fit = [](std::vector<FuzzColumn>& cols, uint64_t rows) {
    if (rows == 0 || rows > MAX_ROWS) return;
    for (FuzzColumn& c : cols) {
      c.num_rows = static_cast<uint32_t>(rows);
      c.data.resize(rows * zintra::fuzz::fuzz_column_width(c.col_type));
    }
  };
  fit(in.main, rows);
  for (FuzzChiplet& ch : in.chiplets) fit(ch.columns, ch.num_rows);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::minstd_rand rng(seed);
  const unsigned choice = rng() % 100;
  if (choice >= 90) return LLVMFuzzerMutate(data, size, max_size);
  ProveInput in = zintra::fuzz::parse_prove_input({data, size});
  if (choice < 40) {
    mutate_bytes(in.bundle, 64);
  } else if (choice < 60) {
    std::vector<FuzzColumn>& cols = *pick_table(in, rng);
    if (!cols.empty()) mutate_bytes(cols[rng() % cols.size()].data, 16);
  } else if (choice < 75) {
    mutate_shape(in, rng);
  } else if (choice < 85) {
    mutate_lists(in, rng);
  } else {
    if (rng() % 2 == 0) mutate_bytes(in.bundle, 16);
    follow_heights(in);
  }
  const std::vector<uint8_t> out = zintra::fuzz::serialize_prove_input(in);
  if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}
