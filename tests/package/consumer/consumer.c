/* A host program built against an installed zintra: it sees only the installed headers, the
 * shared library and the schemas. Prints "consumer: zintra <version> ok" when every check
 * holds. SCHEMA_DIR is the installed schema directory as the package reports it. */
#include <stdio.h>
#include <string.h>

#include <zintra.h>

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: failed: %s\n", what);
    ++failures;
  }
}

static int readable(const char* dir, const char* name) {
  char path[4096];
  FILE* f;
  snprintf(path, sizeof path, "%s/%s", dir, name);
  f = fopen(path, "rb");
  if (f == NULL) return 0;
  fclose(f);
  return 1;
}

int main(void) {
  static const uint8_t not_a_bundle[3] = {1, 2, 3};
  static const uint8_t seed[32] = {7};
  ZintraError* error = NULL;
  uint8_t* proof = NULL;
  size_t proof_len = 0;
  ZintraCancelToken* token = zintra_cancel_new();
  int32_t code;

  expect(strcmp(zintra_version(), ZINTRA_VERSION_STRING) == 0, "library and header versions");
  expect(readable(SCHEMA_DIR, "bundle.fbs") && readable(SCHEMA_DIR, "proof.fbs"), "schemas");

  code = zintra_prove_b128_default(not_a_bundle, sizeof not_a_bundle, NULL, 0, NULL, 0, NULL, 0,
                                   seed, token, &proof, &proof_len, &error);
  expect(code == ZINTRA_ERR_BUNDLE, "a malformed bundle gives code 8");
  expect(error != NULL && error->code == code, "an error record with the code");
  expect(error != NULL &&
             strcmp(zintra_error_message(error), "Protocol error (wire): invalid FlatBuffer") == 0,
         "the error message");
  expect(proof == NULL && proof_len == 0, "no proof");
  zintra_free_error(error);

  expect(token != NULL && token->requested == 0, "a fresh cancel token");
  zintra_cancel_request(token);
  expect(token != NULL && token->requested == 1, "a requested cancel token");
  zintra_cancel_free(token);

  if (failures != 0) return 1;
  printf("consumer: zintra %s ok\n", zintra_version());
  return 0;
}
