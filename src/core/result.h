// Result<T>: a value or a ProverError. Status is Result<void>.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "core/abort.h"
#include "core/error.h"

namespace zintra {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(ProverError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }
  T& operator*() & { return checked(); }

  const ProverError& error() const& {
    check(!ok(), "Result::error called on a value");
    return std::get<1>(v_);
  }
  ProverError&& error() && {
    check(!ok(), "Result::error called on a value");
    return std::move(std::get<1>(v_));
  }

 private:
  T& checked() {
    check(ok(), "Result::value called on an error");
    return std::get<0>(v_);
  }
  std::variant<T, ProverError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // User-provided: `return {};` then only marks the error empty instead of zeroing the
  // whole error record first, as value-initialising a defaulted constructor would.
  Result() noexcept {}  // NOLINT
  Result(ProverError error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const ProverError& error() const& {
    check(!ok(), "Result::error called on a value");
    return *e_;
  }
  ProverError&& error() && {
    check(!ok(), "Result::error called on a value");
    return std::move(*e_);
  }

 private:
  std::optional<ProverError> e_;
};

using Status = Result<void>;

}  // namespace zintra

#define ZINTRA_CONCAT_INNER(a, b) a##b
#define ZINTRA_CONCAT(a, b) ZINTRA_CONCAT_INNER(a, b)

// Returns the error of a Status-valued expression.
#define ZINTRA_TRY(expr)                                  \
  do {                                                    \
    auto zintra_try_status_ = (expr);                     \
    if (!zintra_try_status_.ok())                         \
      return std::move(zintra_try_status_).error();       \
  } while (0)

// Declares or assigns `lhs` from a Result-valued expression, returning its error.
#define ZINTRA_TRY_ASSIGN(lhs, expr) \
  ZINTRA_TRY_ASSIGN_IMPL(ZINTRA_CONCAT(zintra_try_result_, __LINE__), lhs, expr)
#define ZINTRA_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
