// Error records handed to C callers: the result code and an owned NUL-terminated message.
#pragma once

#include <cstdint>
#include <string_view>

#include "zintra.h"

namespace zintra {

// A new record for any text, owned or static: every 0 byte of the text becomes '?' and one NUL
// is appended, so the message is always the whole text as one C string. The record and its
// message are separate allocations; nullptr when either cannot be allocated (nothing is left
// allocated then).
ZintraError* make_error_record(int32_t code, std::string_view text);

// Writes a NUL into the message's first byte, then releases the message and the record.
void free_error_record(ZintraError* record);

// Returns the record's code; stores the record through `error_out`, or releases it at once when
// `error_out` is NULL.
int32_t hand_over_error(ZintraError** error_out, ZintraError* record);

}  // namespace zintra
