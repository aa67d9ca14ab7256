// The ten exported functions of the C interface.
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "core/cancel.h"
#include "core/wiping.h"
#include "driver/os_random.h"
#include "driver/prove_bundle.h"
#include "ffi/admission.h"
#include "ffi/error_record.h"
#include "ffi/host_alloc.h"
#include "pcs/code_params.h"
#include "zintra.h"

namespace zintra {

static_assert(MAX_NUM_QUERIES == ZINTRA_MAX_NUM_QUERIES &&
                  MAX_OUTER_QUERIES == ZINTRA_MAX_OUTER_QUERIES,
              "the header names the library's query limits");

namespace {

constexpr const char* VERSION = ZINTRA_VERSION_STRING;

std::mutex& prove_lock() {
  static std::mutex* const lock = new std::mutex();  // never destroyed: no exit-time teardown
  return *lock;
}

thread_local bool t_in_prove = false;

// Marks the calling thread as inside a prove call for the object's lifetime: from just after
// the process-wide lock is taken until just before it is released, so a nested call on the
// same thread is refused while calls from other threads wait for the lock.
class InProve {
 public:
  InProve() { t_in_prove = true; }
  ~InProve() { t_in_prove = false; }
  InProve(const InProve&) = delete;
  InProve& operator=(const InProve&) = delete;
};

using SeedBytes = std::array<uint8_t, 32>;

// Returns `code`; the record goes out through `error_out` unless it cannot be allocated, when
// *error_out stays NULL.
int32_t fail(ZintraError** error_out, int32_t code, std::string_view message) {
  ZintraError* record = make_error_record(code, message);
  return record == nullptr ? code : hand_over_error(error_out, record);
}

int32_t prove(const uint8_t* bundle_bytes, size_t bundle_len,
              const ZintraWitnessColumn* main_witness, size_t main_witness_len,
              const ZintraChipletWitness* chiplet_witnesses, size_t chiplet_witnesses_len,
              const uint8_t* transcript_label, size_t transcript_label_len, const uint8_t* seed,
              const ZintraCancelToken* cancel, uint8_t** proof_out, size_t* proof_len_out,
              ZintraError** error_out) {
  if (error_out != nullptr) *error_out = nullptr;
  if (t_in_prove)
    return fail(error_out, ZINTRA_ERR_RECURSIVE,
                "zintra_prove_* called recursively on the same thread");

  // Destroyed in reverse order on every exit: the hedged seed is wiped first, then the thread's
  // in-call flag is cleared, and only then is the lock released, so no other call starts while
  // the seed still exists. std::mutex has no poisoning, so an earlier abnormal exit does not
  // block the next call.
  const std::lock_guard<std::mutex> lock(prove_lock());
  const InProve in_prove;
  Wiped<SeedBytes> hedged;

  const struct {
    const void* pointer;
    size_t length;
    size_t maximum;
    const char* name;
  } slices[] = {
      {bundle_bytes, bundle_len, MAX_BUNDLE_BYTES, "bundle_bytes"},
      {main_witness, main_witness_len, MAX_MAIN_WITNESS_COLUMNS, "main_witness"},
      {chiplet_witnesses, chiplet_witnesses_len, MAX_CHIPLET_WITNESSES, "chiplet_witnesses"},
      {transcript_label, transcript_label_len, MAX_TRANSCRIPT_LABEL_BYTES, "transcript_label"},
  };
  for (const auto& s : slices) {
    if (auto refused = check_slice_arg(s.pointer, s.length, s.maximum, s.name))
      return fail(error_out, ZINTRA_ERR_BAD_ARGUMENT, *refused);
  }
  if (seed == nullptr) return fail(error_out, ZINTRA_ERR_BAD_ARGUMENT, "seed pointer is null");
  // A proof handed out without its length could never be released: zintra_free_proof needs it.
  if (proof_out != nullptr && proof_len_out == nullptr)
    return fail(error_out, ZINTRA_ERR_BAD_ARGUMENT,
                "proof_len_out: pointer is null but proof_out is not");

  {
    Wiped<SeedBytes> seed_copy;
    Wiped<SeedBytes> random;
    std::memcpy(seed_copy->data(), seed, 32);
    if (auto why = os_random_bytes(*random))
      return fail(error_out, ZINTRA_ERR_OS_RNG, "OS RNG unavailable: " + *why);
    hedge_seed(*seed_copy, *random, *hedged);
  }

  std::exception_ptr aborted;
  std::optional<ProveOutcome> outcome;
  try {
    outcome.emplace(prove_bundle(slice(bundle_bytes, bundle_len),
                                 slice(main_witness, main_witness_len),
                                 slice(chiplet_witnesses, chiplet_witnesses_len),
                                 slice(transcript_label, transcript_label_len), *hedged,
                                 CancelFlag(cancel != nullptr ? &cancel->requested : nullptr)));
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) return fail(error_out, ZINTRA_ERR_PANIC, panic_text(aborted));
  if (!outcome->ok()) return fail(error_out, outcome->error().code, outcome->error().message);

  ProofBytes& proof = outcome->proof();
  if (proof_len_out != nullptr) *proof_len_out = proof.size();
  // Without proof_out nobody could free the buffer; it is released here with the outcome.
  if (proof_out != nullptr) *proof_out = proof.release();
  return ZINTRA_OK;
}

}  // namespace
}  // namespace zintra


extern "C" {

ZINTRA_API int32_t zintra_prove_b128_default(
    const uint8_t* bundle_bytes, size_t bundle_len, const ZintraWitnessColumn* main_witness,
    size_t main_witness_len, const ZintraChipletWitness* chiplet_witnesses,
    size_t chiplet_witnesses_len, const uint8_t* transcript_label, size_t transcript_label_len,
    const uint8_t* seed, const ZintraCancelToken* cancel, uint8_t** proof_out,
    size_t* proof_len_out, ZintraError** error_out) {
  // Nothing may unwind into a C caller. What escapes (memory running out while an error
  // message is put together, for instance) ends the call with code 7 and no record.
  try {
    return zintra::prove(bundle_bytes, bundle_len, main_witness, main_witness_len,
                         chiplet_witnesses, chiplet_witnesses_len, transcript_label,
                         transcript_label_len, seed, cancel, proof_out, proof_len_out, error_out);
  } catch (...) {
    return ZINTRA_ERR_PANIC;
  }
}

ZINTRA_API void zintra_free_proof(uint8_t* proof, size_t len) {
  if (proof == nullptr || len == 0) return;
  std::free(proof);
}

ZINTRA_API const char* zintra_error_message(const ZintraError* error) {
  return error == nullptr ? nullptr : error->message;
}

ZINTRA_API void zintra_free_error(ZintraError* error) { zintra::free_error_record(error); }

ZINTRA_API ZintraCancelToken* zintra_cancel_new(void) {
  return zintra::new_or_null<ZintraCancelToken>(uint8_t{0});
}

ZINTRA_API void zintra_cancel_request(ZintraCancelToken* token) {
  if (token != nullptr) zintra::request_cancel(&token->requested);
}

ZINTRA_API void zintra_cancel_free(ZintraCancelToken* token) { delete token; }

ZINTRA_API const char* zintra_version(void) { return zintra::VERSION; }

ZINTRA_API const char* zintra_build_id(void) {
  // Made once, under the one-time initialisation of a function-local static; never freed.
  static const char* const id = [] {
    const char* v = zintra::VERSION;
    const size_t n = std::strlen(v);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy == nullptr) return "unknown";
    std::memcpy(copy, v, n + 1);
    return const_cast<const char*>(copy);
  }();
  return id;
}

ZINTRA_API void zintra_init_tracing(void) {}

}  // extern "C"
