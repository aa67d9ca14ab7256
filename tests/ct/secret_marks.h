// Marks for the constant-time check run under valgrind's memcheck. A secret's bytes are marked
// undefined, so memcheck reports every conditional jump and every memory address computed from
// them as a use of uninitialised data; a value the prover publishes is marked defined again, so
// what is done with it later is not reported. Outside valgrind the marks do nothing.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <span>

namespace zintra::ct {

inline void mark_secret(const void* data, size_t bytes) {
  VALGRIND_MAKE_MEM_UNDEFINED(data, bytes);
}
inline void mark_published(const void* data, size_t bytes) {
  VALGRIND_MAKE_MEM_DEFINED(data, bytes);
}

template <class T, size_t N>
void mark_secret(std::span<T, N> s) {
  mark_secret(s.data(), s.size_bytes());
}
template <class T, size_t N>
void mark_published(std::span<T, N> s) {
  mark_published(s.data(), s.size_bytes());
}

// A copy of `value` whose bytes are secret.
template <class T>
T secret_copy(const T& value) {
  T copy = value;
  mark_secret(&copy, sizeof copy);
  return copy;
}

// `value` with its bytes published.
template <class T>
T published(T value) {
  mark_published(&value, sizeof value);
  return value;
}

}  // namespace zintra::ct
