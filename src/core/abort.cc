/*
 * Copies the caller's text into an owned string and throws it as an Abort.
 */
#include "core/abort.h"

namespace zintra {

void abort_with(std::string_view text) { throw Abort(std::string(text)); }

void unreachable(std::string_view site) {
  std::string text = "internal error: entered unreachable code: ";
  text.append(site);
  throw Abort(std::move(text));
}

}  // namespace zintra
