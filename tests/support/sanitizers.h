// ZINTRA_TEST_SANITIZED is defined when the tests are built with AddressSanitizer or
// ThreadSanitizer, whose allocators and interceptors replace the C library's own.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZINTRA_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZINTRA_TEST_SANITIZED 1
#endif
