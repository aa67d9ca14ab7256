/* The C tests' check: reports a failed condition and counts it; main returns the count. */
#ifndef ZINTRA_TESTS_C_EXPECT_H_
#define ZINTRA_TESTS_C_EXPECT_H_

#include <stdio.h>

static int failures = 0;

#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

#endif /* ZINTRA_TESTS_C_EXPECT_H_ */
