/*
 * Holds three independent helpers around a prove call: one vets pointer and length pairs before
 * use, one mixes the caller's seed with fresh randomness, and one turns a caught exception into
 * message text.
 */
#include "ffi/admission.h"

#include "blake3.h"
#include "core/abort.h"
#include "core/wiping.h"

namespace zintra {

std::optional<std::string> check_slice_arg(const void* pointer, size_t length, size_t maximum,
                                           std::string_view name) {
  if (length > maximum) {
    return std::string(name) + ": len " + std::to_string(length) + " exceeds maximum " +
           std::to_string(maximum);
  }
  if (pointer == nullptr && length != 0)
    return std::string(name) + ": pointer is null but len is " + std::to_string(length);
  return std::nullopt;
}

void hedge_seed(const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 32>& random,
                std::array<uint8_t, 32>& out) {
  static constexpr std::string_view TAG = "zintra-hedge-v1";
  Wiped<blake3_hasher> h;  // its buffer holds seed bytes
  // The hash covers 79 bytes: 32 of seed, 15 of tag, 32 of random. Fixed lengths leave one way to
  // split them.
  blake3_hasher_init(&h.get());
  blake3_hasher_update(&h.get(), seed.data(), seed.size());
  blake3_hasher_update(&h.get(), TAG.data(), TAG.size());
  blake3_hasher_update(&h.get(), random.data(), random.size());
  blake3_hasher_finalize(&h.get(), out.data(), out.size());
}

std::string panic_text(std::exception_ptr e) {
  static constexpr const char* NO_TEXT = "panic in prover";
  try {
    // Rethrowing lets the handlers below select by type; e must not be null.
    std::rethrow_exception(e);
  } catch (const Abort& a) {
    return a.text().empty() ? NO_TEXT : a.text();
  } catch (const std::exception& x) {
    const char* what = x.what();
    return what != nullptr && *what != '\0' ? what : NO_TEXT;
  } catch (...) {
    return NO_TEXT;
  }
}

}  // namespace zintra
