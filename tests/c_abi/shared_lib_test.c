/* Drives libzintra.so through its ten exports only, as a C host does. Each scenario runs in its
 * own process (the first argument names it), since the label cache and the random source are
 * process-wide.
 *
 * The library finds getrandom through the dynamic loader; this program defines its own, so the
 * library calls it: that is the seam through which a scenario makes the random source fail or
 * re-enters the prove call from inside one. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "c_expect.h"
#include "zintra.h"

/* The smallest bundle that decodes, laid out by hand: version 7, name "c", a constraint AST
 * with empty nodes and roots, num_rows 1, a main trace with no columns and 1 row, an empty
 * config. Offsets are from the buffer's start. */
_Alignas(8) static const uint8_t BUNDLE[160] = {
    /* 0: root table at 48 */
    48, 0, 0, 0,
    /* 4: root vtable, 42 bytes: its length, the table's 32 bytes, 19 field entries */
    42, 0, 32, 0,
    4, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* version, name, fields 2-6 absent */
    12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, /* constraint_ast, fields 8-13 absent */
    16, 0, 0, 0, 24, 0, 0, 0, 28, 0,           /* num_rows, main_trace, config */
    0, 0,                                      /* 46: padding */
    /* 48: root table: vtable at 48 - 44 */
    44, 0, 0, 0,
    7, 0, 0, 0,             /* 52: version */
    24, 0, 0, 0,            /* 56: name at 80 */
    36, 0, 0, 0,            /* 60: constraint_ast at 96 */
    1, 0, 0, 0, 0, 0, 0, 0, /* 64: num_rows */
    56, 0, 0, 0,            /* 72: main_trace at 128 */
    76, 0, 0, 0,            /* 76: config at 152 */
    /* 80: name */
    1, 0, 0, 0, 'c', 0, 0, 0,
    /* 88: ConstraintAst vtable: nodes at 4, roots at 8 */
    8, 0, 12, 0, 4, 0, 8, 0,
    /* 96: ConstraintAst table */
    8, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, /* nodes at 108, roots at 112 */
    0, 0, 0, 0,                         /* 108: nodes, empty */
    0, 0, 0, 0,                         /* 112: roots, empty */
    0, 0, 0, 0,                         /* 116: padding */
    /* 120: Trace vtable: columns at 4, num_rows at 8 */
    8, 0, 16, 0, 4, 0, 8, 0,
    /* 128: Trace table */
    8, 0, 0, 0, 12, 0, 0, 0,            /* columns at 144 */
    1, 0, 0, 0, 0, 0, 0, 0,             /* 136: num_rows */
    0, 0, 0, 0,                         /* 144: columns, empty */
    /* 148: Config vtable, no fields; 152: Config table */
    4, 0, 4, 0, 4, 0, 0, 0,
    0, 0, 0, 0};

static const uint8_t SEED[32] = {1, 2, 3};
static const char CANCELLED[] =
    "Protocol error (cancel#5a696e7472612d63616e63656c6c6564): "
    "cancel#5a696e7472612d63616e63656c6c6564";

/* ---- the getrandom seam ---------------------------------------------------------------- */

enum { RANDOM_REAL, RANDOM_FAIL, RANDOM_RECURSE };
static int random_mode = RANDOM_REAL;
static int inner_code = -1;
static char inner_message[128];

static int32_t prove(const uint8_t* label, size_t label_len, ZintraError** error);

ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
  if (random_mode == RANDOM_FAIL) {
    errno = EIO;
    return -1;
  }
  if (random_mode == RANDOM_RECURSE) {
    ZintraError* error = NULL;
    random_mode = RANDOM_REAL;
    inner_code = prove((const uint8_t*)"inner", 5, &error);
    if (error != NULL) {
      snprintf(inner_message, sizeof inner_message, "%s", zintra_error_message(error));
      zintra_free_error(error);
    }
  }
  return syscall(SYS_getrandom, buf, len, flags);
}

/* ---- helpers ------------------------------------------------------------------------------ */

static int32_t prove(const uint8_t* label, size_t label_len, ZintraError** error) {
  return zintra_prove_b128_default(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, label, label_len,
                                   SEED, NULL, NULL, NULL, error);
}

/* The call's code, with its message checked and the record freed. */
static int32_t expect_call(const uint8_t* bundle, size_t bundle_len,
                           const ZintraWitnessColumn* main, size_t main_len,
                           const ZintraChipletWitness* chiplets, size_t chiplets_len,
                           const uint8_t* label, size_t label_len, const uint8_t* seed,
                           int32_t code, const char* message) {
  ZintraError* error = (ZintraError*)1;
  uint8_t* proof = (uint8_t*)1;
  size_t proof_len = 77;
  int32_t got = zintra_prove_b128_default(bundle, bundle_len, main, main_len, chiplets,
                                          chiplets_len, label, label_len, seed, NULL, &proof,
                                          &proof_len, &error);
  EXPECT(got == code);
  EXPECT(proof == (uint8_t*)1 && proof_len == 77);
  if (error == NULL || error == (ZintraError*)1) {
    EXPECT(0 && "no error record");
    return got;
  }
  EXPECT(error->code == got);
  if (strcmp(zintra_error_message(error), message) != 0) {
    fprintf(stderr, "  message: %s\n  wanted:  %s\n", zintra_error_message(error), message);
    ++failures;
  }
  EXPECT(error->message_size == strlen(error->message) + 1);
  zintra_free_error(error);
  return got;
}

/* A call that proves: code 0, the proof bytes handed out and freed, no error record. */
static void expect_proof(const uint8_t* label, size_t label_len) {
  ZintraError* error = (ZintraError*)1;
  uint8_t* proof = NULL;
  size_t proof_len = 0;
  EXPECT(zintra_prove_b128_default(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, label, label_len,
                                   SEED, NULL, &proof, &proof_len, &error) == ZINTRA_OK);
  EXPECT(proof != NULL && proof_len > 0 && error == NULL);
  zintra_free_proof(proof, proof_len);
}

/* ---- scenarios ----------------------------------------------------------------------------- */

static void limits(void) {
  static const uint8_t label[300] = {0};
  static const ZintraWitnessColumn cols[1] = {{0, 1, SEED}};
  const size_t max_bundle = (size_t)1 << 28;
  expect_call(NULL, max_bundle + 1, NULL, 0, NULL, 0, NULL, 0, SEED, 1,
              "bundle_bytes: len 268435457 exceeds maximum 268435456");
  expect_call(NULL, max_bundle, NULL, 0, NULL, 0, NULL, 0, SEED, 1,
              "bundle_bytes: pointer is null but len is 268435456");
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 3, NULL, 0, NULL, 0, SEED, 1,
              "main_witness: pointer is null but len is 3");
  expect_call(BUNDLE, sizeof BUNDLE, cols, 65537, NULL, 0, NULL, 0, SEED, 1,
              "main_witness: len 65537 exceeds maximum 65536");
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 1025, NULL, 0, SEED, 1,
              "chiplet_witnesses: len 1025 exceeds maximum 1024");
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, label, 257, SEED, 1,
              "transcript_label: len 257 exceeds maximum 256");
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, NULL, 9, SEED, 1,
              "transcript_label: pointer is null but len is 9");
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, NULL, 0, NULL, 1, "seed pointer is null");
  /* Several wrong at once: the first in argument order. */
  expect_call(NULL, 5, NULL, 3, NULL, 2000, NULL, 300, NULL, 1,
              "bundle_bytes: pointer is null but len is 5");
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 2000, NULL, 300, NULL, 1,
              "chiplet_witnesses: len 2000 exceeds maximum 1024");
  expect_call(BUNDLE, 3, NULL, 0, NULL, 0, NULL, 0, SEED, 8,
              "Protocol error (wire): invalid FlatBuffer");
  /* At the limits: a 256-byte label reaches the prover. */
  expect_proof(label, 256);
  /* A failing call without error_out: the code alone, and no record is leaked. */
  EXPECT(zintra_prove_b128_default(NULL, 1, NULL, 0, NULL, 0, NULL, 0, SEED, NULL, NULL, NULL,
                                   NULL) == 1);
  /* proof_out without proof_len_out: the proof could not be released, so the call is refused
   * and *proof_out left as it was. */
  {
    uint8_t* proof = (uint8_t*)1;
    ZintraError* error = NULL;
    EXPECT(zintra_prove_b128_default(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, NULL, 0, SEED, NULL,
                                     &proof, NULL, &error) == 1);
    EXPECT(proof == (uint8_t*)1 && error != NULL);
    if (error != NULL)
      EXPECT(strcmp(zintra_error_message(error),
                    "proof_len_out: pointer is null but proof_out is not") == 0);
    zintra_free_error(error);
  }
  /* A proof nobody takes is released inside the call. */
  EXPECT(zintra_prove_b128_default(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, NULL, 0, SEED, NULL,
                                   NULL, NULL, NULL) == ZINTRA_OK);
}

static void prover(void) {
  ZintraCancelToken* token = zintra_cancel_new();
  ZintraError* error = NULL;
  uint8_t* proof = NULL;
  size_t len = 0;
  EXPECT(token != NULL && token->requested == 0);
  EXPECT(zintra_prove_b128_default(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0,
                                   (const uint8_t*)"c-host", 6, SEED, token, &proof, &len,
                                   &error) == ZINTRA_OK);
  EXPECT(proof != NULL && len > 0 && error == NULL);
  zintra_free_proof(proof, len);
  proof = NULL;
  len = 0;
  /* A requested token stops the prover once the statement has planned: code 6. */
  zintra_cancel_request(token);
  error = NULL;
  EXPECT(zintra_prove_b128_default(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0,
                                   (const uint8_t*)"c-host", 6, SEED, token, &proof, &len,
                                   &error) == 6);
  EXPECT(proof == NULL && len == 0);
  if (error != NULL) EXPECT(strcmp(zintra_error_message(error), CANCELLED) == 0);
  zintra_free_error(error);
  zintra_cancel_free(token);
}

static void recursion(void) {
  ZintraError* error = NULL;
  random_mode = RANDOM_RECURSE;
  EXPECT(prove((const uint8_t*)"outer", 5, &error) == ZINTRA_OK);
  zintra_free_error(error);
  EXPECT(inner_code == 5);
  EXPECT(strcmp(inner_message, "zintra_prove_* called recursively on the same thread") == 0);
  /* Afterwards the thread may prove again. */
  EXPECT(prove((const uint8_t*)"outer", 5, NULL) == ZINTRA_OK);
}

static void rng(void) {
  random_mode = RANDOM_FAIL;
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, NULL, 0, SEED, 11,
              "OS RNG unavailable: getrandom: Input/output error");
  random_mode = RANDOM_REAL;
  expect_proof(NULL, 0);
}

static void labels(void) {
  char label[32];
  int i;
  for (i = 0; i < 1024; ++i) {
    snprintf(label, sizeof label, "label-%04d", i);
    if (prove((const uint8_t*)label, strlen(label), NULL) != ZINTRA_OK) {
      fprintf(stderr, "label %d refused\n", i);
      ++failures;
      return;
    }
  }
  expect_call(BUNDLE, sizeof BUNDLE, NULL, 0, NULL, 0, (const uint8_t*)"label-1024", 10, SEED, 1,
              "transcript label cache exhausted (1024 distinct labels)");
  /* The stored ones keep working. */
  expect_proof((const uint8_t*)"label-0000", 10);
}

static void small(void) {
  const char* v = zintra_version();
  const char* id = zintra_build_id();
  ZintraCancelToken* token;
  uint8_t byte = 0;
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%d.%d.%d", ZINTRA_VERSION_MAJOR, ZINTRA_VERSION_MINOR,
           ZINTRA_VERSION_PATCH);
  EXPECT(strcmp(numbers, ZINTRA_VERSION_STRING) == 0);
  EXPECT(strcmp(v, ZINTRA_VERSION_STRING) == 0 && v == zintra_version());
  EXPECT(strcmp(id, ZINTRA_VERSION_STRING) == 0 && id == zintra_build_id());
  EXPECT(zintra_error_message(NULL) == NULL);
  zintra_free_error(NULL);
  zintra_free_proof(NULL, 0);
  zintra_free_proof(NULL, 100);
  zintra_free_proof(&byte, 0);
  zintra_cancel_request(NULL);
  zintra_cancel_free(NULL);
  token = zintra_cancel_new();
  EXPECT(token->requested == 0);
  zintra_cancel_request(token);
  EXPECT(token->requested == 1);
  zintra_cancel_free(token);
  zintra_init_tracing();
}

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "";
  if (strcmp(which, "limits") == 0) {
    limits();
  } else if (strcmp(which, "prover") == 0) {
    prover();
  } else if (strcmp(which, "recursion") == 0) {
    recursion();
  } else if (strcmp(which, "rng") == 0) {
    rng();
  } else if (strcmp(which, "labels") == 0) {
    labels();
  } else if (strcmp(which, "small") == 0) {
    small();
  } else {
    fprintf(stderr, "unknown scenario '%s'\n", which);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
