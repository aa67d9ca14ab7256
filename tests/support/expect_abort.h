// EXPECT_ABORT(statement, text): the statement raises the library's abort with exactly `text`.
// Any other exception escapes to the test and fails it; no exception fails the check. Extra
// context streams after it like after any EXPECT: EXPECT_ABORT(f(k), "too big") << "k " << k.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/abort.h"
#include "core/function_ref.h"

namespace zintra::test_support {

// The text of the abort f raises, or "<no abort>".
inline std::string abort_text(FunctionRef<void()> f) {
  try {
    f();
  } catch (const Abort& a) {
    return a.text();
  }
  return "<no abort>";
}

}  // namespace zintra::test_support

// The statement runs in place rather than in a lambda, so it may name structured bindings
// (which clang-14 cannot capture). The label makes the else branch reachable only from the
// try, keeping the whole a single statement that takes streamed context.
#define ZINTRA_ABORT_CAT2(a, b) a##b
#define ZINTRA_ABORT_CAT(a, b) ZINTRA_ABORT_CAT2(a, b)
#define EXPECT_ABORT(statement, expected)                                \
  switch (0)                                                             \
  case 0:                                                                \
  default:                                                               \
    if (::std::string zintra_abort_text_ = "<no abort>"; true) {         \
      try {                                                              \
        statement;                                                       \
      } catch (const ::zintra::Abort& zintra_abort_) {                   \
        zintra_abort_text_ = zintra_abort_.text();                       \
      }                                                                  \
      goto ZINTRA_ABORT_CAT(zintra_abort_check_, __LINE__);              \
    } else                                                               \
      ZINTRA_ABORT_CAT(zintra_abort_check_, __LINE__)                    \
          : EXPECT_EQ(zintra_abort_text_, (expected))
