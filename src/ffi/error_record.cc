/*
 * Builds, releases and hands over the error records that C callers receive. A record owns its
 * message, so the two are freed together, and hand_over_error passes that ownership to the caller
 * or ends it on the spot.
 */
#include "ffi/error_record.h"

#include <cstring>

#include "ffi/host_alloc.h"

namespace zintra {

namespace {
constexpr std::string_view NUL_FALLBACK = "zintra error (message contained nul)";
}

ZintraError* make_error_record(int32_t code, std::string_view text) {
  size_t size = text.size() + 1;
  char* message = new_chars_or_null(size);
  if (message == nullptr) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) message[i] = text[i] == '\0' ? '?' : text[i];
  message[text.size()] = '\0';
  // The replacement above leaves no interior NUL; the fallback keeps the record's promise even
  // if that ever changes.
  if (std::strlen(message) != text.size()) {
    delete[] message;
    size = NUL_FALLBACK.size() + 1;
    message = new_chars_or_null(size);
    if (message == nullptr) return nullptr;
    // The size counts one byte more than the view, which copies the literal's terminating NUL too.
    std::memcpy(message, NUL_FALLBACK.data(), size);
  }
  auto* record = new_or_null<ZintraError>(code, message, size);
  if (record == nullptr) delete[] message;
  return record;
}

void free_error_record(ZintraError* record) {
  if (record == nullptr) return;
  if (record->message != nullptr && record->message_size > 0) record->message[0] = '\0';
  delete[] record->message;
  delete record;
}

int32_t hand_over_error(ZintraError** error_out, ZintraError* record) {
  // Read first, since the record may be freed below.
  const int32_t code = record->code;
  if (error_out != nullptr) {
    *error_out = record;
  } else {
    free_error_record(record);
  }
  return code;
}

}  // namespace zintra
