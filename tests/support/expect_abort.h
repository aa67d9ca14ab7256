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

#define EXPECT_ABORT(statement, text) \
  EXPECT_EQ(::zintra::test_support::abort_text([&] { statement; }), (text))
