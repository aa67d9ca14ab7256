/* Compiles the public header as C and checks the records and declarations a C host sees. */
#include <stdio.h>
#include <string.h>

#include "c_expect.h"
#include "zintra.h"

/* The exports have exactly these types; _Generic does not evaluate (or link) its operand. */
#define HAS_TYPE(expr, type) _Generic((expr), type : 1, default : 0)
/* Buffers come first as pointer and length pairs (bundle, main columns, chiplets, label), then the
   seed, the cancel token and the three out pointers. */
typedef int32_t (*ProveFn)(const uint8_t*, size_t, const ZintraWitnessColumn*, size_t,
                           const ZintraChipletWitness*, size_t, const uint8_t*, size_t,
                           const uint8_t*, const ZintraCancelToken*, uint8_t**, size_t*,
                           ZintraError**);
/* _Generic picks the first branch only for a compatible pointer type, so a changed integer width,
   a lost const or a missing argument yields 0 and stops the build. */
_Static_assert(HAS_TYPE(&zintra_prove_b128_default, ProveFn), "prove signature");
_Static_assert(HAS_TYPE(&zintra_free_proof, void (*)(uint8_t*, size_t)), "free_proof");
_Static_assert(HAS_TYPE(&zintra_error_message, const char* (*)(const ZintraError*)),
               "error_message");
_Static_assert(HAS_TYPE(&zintra_free_error, void (*)(ZintraError*)), "free_error");
_Static_assert(HAS_TYPE(&zintra_cancel_new, ZintraCancelToken* (*)(void)), "cancel_new");
_Static_assert(HAS_TYPE(&zintra_cancel_request, void (*)(ZintraCancelToken*)), "cancel_request");
_Static_assert(HAS_TYPE(&zintra_cancel_free, void (*)(ZintraCancelToken*)), "cancel_free");
_Static_assert(HAS_TYPE(&zintra_version, const char* (*)(void)), "version");
_Static_assert(HAS_TYPE(&zintra_build_id, const char* (*)(void)), "build_id");
_Static_assert(HAS_TYPE(&zintra_init_tracing, void (*)(void)), "init_tracing");

int main(void) {
  static const uint64_t elements[4] = {1, 2, 3, 4};
  /* The second column is all zero, so cols has two elements to match the count of 2 given to
     chiplet. */
  ZintraWitnessColumn cols[2] = {{4, 4, elements}, {0}};
  ZintraChipletWitness chiplet = {cols, 2, 4};
  ZintraError error = {ZINTRA_ERR_PROVER, NULL, 0};
  ZintraCancelToken token = {0};
  unsigned char bytes[sizeof(ZintraWitnessColumn)];
  /* Listed in ascending order of value, because the loop below derives the expected number from
     the position. */
  int codes[] = {ZINTRA_OK,
                 ZINTRA_ERR_BAD_ARGUMENT,
                 ZINTRA_ERR_MISALIGNED,
                 ZINTRA_ERR_ROW_COUNT,
                 ZINTRA_ERR_COLUMN_TYPE,
                 ZINTRA_ERR_RECURSIVE,
                 ZINTRA_ERR_CANCELLED,
                 ZINTRA_ERR_PANIC,
                 ZINTRA_ERR_BUNDLE,
                 ZINTRA_ERR_PROVER,
                 ZINTRA_ERR_OS_RNG};
  int i;

  /* Positional initialisers fill the fields in their documented order. */
  EXPECT(cols[0].col_type == 4 && cols[0].num_rows == 4 && cols[0].data == elements);
  EXPECT(chiplet.columns == cols && chiplet.num_columns == 2 && chiplet.num_rows == 4);
  EXPECT(error.code == 9 && error.message == NULL && error.message_size == 0);
  EXPECT(token.requested == 0);

  /* The field bytes sit at their offsets, little-endian. */
  memset(bytes, 0xee, sizeof bytes);
  /* Copying the record into a byte array lets its layout be read without casting between pointer
     types. */
  memcpy(bytes, &cols[0], sizeof cols[0]);
  EXPECT(bytes[0] == 4);
  /* num_rows is 4, so its low byte comes first at offset 8 and its top byte at 15 is 0; in
     big-endian order the 4 would be at 15. */
  EXPECT(bytes[8] == 4 && bytes[9] == 0 && bytes[15] == 0);
  {
    const void* p;
    /* The pointer is copied back out of the bytes, since the array need not be aligned for a
       pointer load. */
    memcpy(&p, bytes + 16, sizeof p);
    EXPECT(p == elements);
  }

  /* 24 is three 8-byte slots, so these checks hold only where pointers take 8 bytes. */
  EXPECT(sizeof(ZintraWitnessColumn) == 24 && sizeof(ZintraChipletWitness) == 24);
  EXPECT(sizeof(ZintraError) == 24 && sizeof(ZintraCancelToken) == 1);
  EXPECT(offsetof(ZintraWitnessColumn, data) == 16 && offsetof(ZintraError, message_size) == 16);

  /* Positions 0 to 9 equal their codes; the last, at position 10, is 11, so the value 10 is
     skipped. */
  for (i = 0; i < (int)(sizeof codes / sizeof codes[0]); ++i) EXPECT(codes[i] == (i < 10 ? i : 11));

  /* EXPECT carries on after a failure, so one run reports every mismatch before the status is
     chosen. */
  return failures == 0 ? 0 : 1;
}
