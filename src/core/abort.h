// The library's abort: a broken internal invariant. It is an exception, never a process
// abort, so the C boundary can report it (code 7) and the host keeps running.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zintra {

class Abort : public std::exception {
 public:
  explicit Abort(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Raises the abort carrying `text`.
[[noreturn]] void abort_with(std::string_view text);

// Raises the abort of a site that must never be reached:
// "internal error: entered unreachable code: <site>".
[[noreturn]] void unreachable(std::string_view site);

// Checks an invariant; aborts with `text` when it does not hold.
inline void check(bool ok, std::string_view text) {
  if (!ok) [[unlikely]]
    abort_with(text);
}

}  // namespace zintra
