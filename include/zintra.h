/* zintra: zero-knowledge proofs over binary tower fields. The library's C interface.
 *
 * One prove call turns a program bundle and a witness into proof bytes or an error record.
 *
 * Inputs. The bundle is a FlatBuffer of schemas/bundle.fbs (installed under
 * share/zintra/schemas/), format version 7, without file identifier; it may lie at any address
 * (an unaligned bundle is copied before it is read). Witness columns are described by
 * ZintraWitnessColumn records below and are read in place, never written. Everything the caller
 * passes in stays the caller's and is only read during the call.
 *
 * Witness element basis. A B8, B16, B32, B64 or B128 element is stored as its value in the
 * type's own polynomial basis: bit i of the stored little-endian integer is the coefficient of
 * x^i modulo the type's polynomial (B8 x^8+x^4+x^3+x+1, B16 x^16+x^5+x^3+x+1,
 * B32 x^32+x^7+x^3+x^2+1, B64 x^64+x^4+x^3+x+1, B128 x^128+x^7+x^2+x+1). The constraints read
 * an element as an integer through its canonical (tower) coordinates, coordinate t being bit t
 * of the integer, and only 0 and 1 are written the same in both bases. So a 32-bit word w goes
 * into a B32 column as the element whose canonical form is w: the XOR, over the set bits t of
 * w, of row t of the canonical-to-B32 basis matrix, whose first rows are 0x00000001,
 * 0x40a46afa, 0xc4652dfc, 0x7ecda763 (w = 2 is stored as 0x40a46afa, w = 3 as 0x40a46afb).
 * The trace columns inside a bundle are stored the same way; the bundle's other field values
 * (constants, public inputs, fixed-column values) are canonical.
 *
 * Output. A proof is a FlatBuffer of schemas/proof.fbs, format version 7. It is handed out as
 * one malloc'd buffer owned by the caller and released with zintra_free_proof; the buffer is
 * aligned to at least 8 bytes and every element vector inside it starts at an offset that is a
 * multiple of 8, so it can be read in place. Error records are released with
 * zintra_free_error, cancel tokens with zintra_cancel_free.
 *
 * Calls. Prove calls are serialised process-wide: a call from another thread waits until the
 * running one returns. A prove call entered again on a thread already inside one (from a
 * callback such as the random source) is refused with ZINTRA_ERR_RECURSIVE (5). The other
 * functions take no lock: a cancel token may be requested from any thread while a call runs.
 *
 * Seed. The caller's 32-byte seed is hedged with 32 bytes of operating-system randomness
 * (getrandom, else /dev/urandom once /dev/random is readable), so two calls with the same seed
 * give different proofs; when no randomness is available the call fails with
 * ZINTRA_ERR_OS_RNG (11).
 *
 * False witnesses. A witness that does not satisfy the statement gets no proof: the call
 * returns ZINTRA_ERR_PROVER (9) with a message naming the table (the bundle's name for it: the
 * program's name for the main table), what fails there and the first row where it fails:
 *   "Protocol error (prover): table <t> root <r> fails at row <n>"
 *   "Protocol error (prover): table <t> boundary <i> fails at row <n>"
 *   "Protocol error (prover): table <t> fixed column <c> differs from its shape at row <n>"
 *   "Protocol error (prover): table <t> bus <id> does not balance at row <n>"
 * A root is named by its label, or by its index in the AST's roots when it has none ("<index>
 * (<label>)" when other roots share its label); a boundary by its index in the table's
 * boundary constraints, a fixed column by its virtual column. For a bus the row is the first,
 * in table order (the chiplet tables, then the main table), whose tuple finds no partner (a
 * permutation or ordered bus) or whose row index does not cancel (a lookup bus). When several
 * things fail, the first table (in that order) whose constraints or fixed columns fail is
 * named, its lowest failing row of a root or boundary before its fixed columns; a bus only
 * when every table holds.
 *
 * Faults. Internal faults, allocation failure included, are reported as ZINTRA_ERR_PANIC (7);
 * the library never ends the host process.
 *
 * Version. ZINTRA_VERSION_MAJOR, ZINTRA_VERSION_MINOR, ZINTRA_VERSION_PATCH and
 * ZINTRA_VERSION_STRING (zintra_version.h) give the version of these headers; zintra_version()
 * gives the library's. */
#ifndef ZINTRA_H_
#define ZINTRA_H_

#include <stddef.h>
#include <stdint.h>

#include "zintra_version.h"

/* Marks the exported functions; a consumer only sees declarations. */
#if defined(__GNUC__)
#define ZINTRA_API __attribute__((visibility("default")))
#else
#define ZINTRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The tallest table a statement may have, the main table and every chiplet table alike: 2^24
 * rows. A bundle whose num_rows, or the num_rows of one of its traces, is larger is refused with
 * ZINTRA_ERR_BUNDLE; a chiplet witness whose num_rows is larger with ZINTRA_ERR_BAD_ARGUMENT,
 * before any of its records is read. The height alone does not bound a proof's memory: that
 * grows with rows times columns, bus endpoints and virtual columns, and a host bounds what it
 * accepts with the formula of the README ("Memory of a proof"). */
#define ZINTRA_MAX_TABLE_ROWS ((size_t)1 << 24)

/* The largest query counts a bundle's config may ask for: num_queries at most 1,024 and, when
 * zero_knowledge is on, outer_queries at most 256 (with it off they are not used). A larger
 * count is refused with ZINTRA_ERR_PROVER before any proving work, with the message
 * "Protocol error (ligero): num_queries exceeds 1024" or
 * "Protocol error (outer): outer_queries exceeds 256". No configuration needs more: each trace
 * code query adds at most 0.415 bits to the security estimate, which never passes 127 bits, so
 * 306 queries reach any estimate the trace code gives (the limit leaves room for the rate-1/2
 * code, whose queries add less), and the outer code's estimate peaks at 116 bits with 140 queries.
 * More queries only make the proof larger (each opens a row of every committed table) and, for
 * the outer queries, the outer proof's time and memory (README, "Memory of a proof"). */
#define ZINTRA_MAX_NUM_QUERIES 1024
#define ZINTRA_MAX_OUTER_QUERIES 256

/* Result codes: the value returned by zintra_prove_b128_default and the `code` of an error
 * record. 10 is not used. */
enum {
  ZINTRA_OK = 0,               /* success; the proof was handed out */
  ZINTRA_ERR_BAD_ARGUMENT = 1, /* a length over its limit, a NULL pointer with a non-zero
                                  length, NULL seed, proof_out without proof_len_out, a
                                  transcript label over 256 bytes, a full label cache, a null
                                  chiplet column list, a table row count that is not a non-zero
                                  power of two or is above ZINTRA_MAX_TABLE_ROWS, NULL column
                                  data, a Bit column byte other than 0 or 1, a witness table
                                  with more or fewer columns than its table's column layout */
  ZINTRA_ERR_MISALIGNED = 2,   /* column data not aligned to its element width */
  ZINTRA_ERR_ROW_COUNT = 3,    /* a column's num_rows differs from its table's row count */
  ZINTRA_ERR_COLUMN_TYPE = 4,  /* col_type above 5, or other than the type its table's column
                                  layout gives the column */
  ZINTRA_ERR_RECURSIVE = 5,    /* a prove call entered again on a thread already inside one */
  ZINTRA_ERR_CANCELLED = 6,    /* the proof was cancelled through the cancel token */
  ZINTRA_ERR_PANIC = 7,        /* a fatal internal error inside the driver or the prover */
  ZINTRA_ERR_BUNDLE = 8,       /* the bundle failed verification or decoding */
  ZINTRA_ERR_PROVER = 9,       /* any other prover error, a false witness and a query count
                                  above its maximum included */
  ZINTRA_ERR_OS_RNG = 11       /* the operating system's random source failed */
};

/* One witness column. col_type: 0 Bit, 1 B8, 2 B16, 3 B32, 4 B64, 5 B128, with elements of
 * 1, 1, 2, 4, 8 and 16 bytes, packed and little-endian (B128 as two 64-bit words, low word
 * first); a Bit element is one byte holding 0 or 1. `data` is aligned to the element width
 * (no requirement for Bit and B8). */
typedef struct ZintraWitnessColumn {
  uint8_t col_type; /* bytes 1 to 7 are padding */
  size_t num_rows;
  const void* data;
} ZintraWitnessColumn;

/* The witness of one chiplet table: its columns in layout order and its row count.
 *
 * Shape. The main witness holds one column per entry of the bundle's column_layout, in order and
 * of that type, each of the bundle's num_rows; chiplet witness i holds one per entry of the
 * column_layout of the bundle's chiplet_defs[i], each of its own num_rows. The counts come
 * first, before any column record is read, so a count larger than its array is never read past:
 * a main_witness_len or num_columns other than its layout's is refused with
 * ZINTRA_ERR_BAD_ARGUMENT ("chiplet_witness[0]: column count 2 != 1 in the table's column
 * layout: column 1 is extra"), a chiplet witness count other than the number of chiplet_defs
 * with ZINTRA_ERR_PROVER ("chiplet_defs count must match chiplet_traces count"). Then the
 * records, table by table: every refusal of a column names its table ("main_witness" or
 * "chiplet_witness[i]") and the column ("main_witness: column 1: num_rows 4 != table num_rows
 * 8"); a column of another type than its layout's (wider or narrower) is refused with
 * ZINTRA_ERR_COLUMN_TYPE, before any proving work. */
typedef struct ZintraChipletWitness {
  const ZintraWitnessColumn* columns;
  size_t num_columns;
  size_t num_rows;
} ZintraChipletWitness;

/* An error handed to the caller; release it with zintra_free_error. `message` is a
 * NUL-terminated UTF-8 text without interior NUL bytes; `message_size` is the size of its
 * allocation, terminator included. */
typedef struct ZintraError {
  int32_t code; /* never ZINTRA_OK; bytes 4 to 7 are padding */
  char* message;
  size_t message_size;
} ZintraError;

/* A cancel token: one byte, 0 = run on, anything else = cancellation requested. The library
 * reads and writes it atomically; use zintra_cancel_request to set it. */
typedef struct ZintraCancelToken {
  uint8_t requested;
} ZintraCancelToken;

/* Proves one bundle over the given witness. On success returns ZINTRA_OK and hands out the
 * proof bytes through proof_out and their length through proof_len_out (release them with
 * zintra_free_proof); on failure returns the code and hands out an error record through
 * error_out (or releases it when error_out is NULL); when the record cannot be allocated,
 * *error_out is NULL and the code still tells what failed. The targets of proof_out and
 * proof_len_out are written only on success. `seed` points to 32 bytes; `cancel` may be NULL.
 *
 * Out-pointers: error_out may be NULL; proof_out may be NULL (the proof is released inside the
 * call; its length still goes to proof_len_out when that is given); proof_len_out may be NULL
 * only when proof_out is too, since a proof handed out without its length could not be
 * released: proof_out without proof_len_out is refused with ZINTRA_ERR_BAD_ARGUMENT,
 * "proof_len_out: pointer is null but proof_out is not", after the seed test and before any
 * work. */
ZINTRA_API int32_t zintra_prove_b128_default(
    const uint8_t* bundle_bytes, size_t bundle_len, const ZintraWitnessColumn* main_witness,
    size_t main_witness_len, const ZintraChipletWitness* chiplet_witnesses,
    size_t chiplet_witnesses_len, const uint8_t* transcript_label, size_t transcript_label_len,
    const uint8_t* seed, const ZintraCancelToken* cancel, uint8_t** proof_out,
    size_t* proof_len_out, ZintraError** error_out);

/* Releases proof bytes; `len` is the length handed out. NULL or length 0 does nothing. */
ZINTRA_API void zintra_free_proof(uint8_t* proof, size_t len);

/* The record's message, valid until the record is freed; NULL for NULL. */
ZINTRA_API const char* zintra_error_message(const ZintraError* error);

/* Releases an error record and its message. NULL does nothing. */
ZINTRA_API void zintra_free_error(ZintraError* error);

/* A new cancel token holding 0, or NULL when it cannot be allocated. */
ZINTRA_API ZintraCancelToken* zintra_cancel_new(void);

/* Requests cancellation of every prove call that was given the token. NULL does nothing. */
ZINTRA_API void zintra_cancel_request(ZintraCancelToken* token);

/* Releases a cancel token. NULL does nothing. */
ZINTRA_API void zintra_cancel_free(ZintraCancelToken* token);

/* The library version as "MAJOR.MINOR.PATCH", equal to ZINTRA_VERSION_STRING of the headers
 * it was built with; the same pointer on every call, never freed. */
ZINTRA_API const char* zintra_version(void);

/* The build id text; the same pointer on every call, never freed. */
ZINTRA_API const char* zintra_build_id(void);

/* Does nothing: the library has no logging. */
ZINTRA_API void zintra_init_tracing(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records are a fixed binary interface of the 64-bit targets. */
#ifdef __cplusplus
#define ZINTRA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define ZINTRA_ALIGNOF(t) alignof(t)
#else
#define ZINTRA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define ZINTRA_ALIGNOF(t) _Alignof(t)
#endif
ZINTRA_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8, "64-bit target required");
ZINTRA_STATIC_ASSERT(sizeof(ZintraWitnessColumn) == 24, "ZintraWitnessColumn size");
ZINTRA_STATIC_ASSERT(ZINTRA_ALIGNOF(ZintraWitnessColumn) == 8, "ZintraWitnessColumn alignment");
ZINTRA_STATIC_ASSERT(offsetof(ZintraWitnessColumn, col_type) == 0, "col_type offset");
ZINTRA_STATIC_ASSERT(offsetof(ZintraWitnessColumn, num_rows) == 8, "num_rows offset");
ZINTRA_STATIC_ASSERT(offsetof(ZintraWitnessColumn, data) == 16, "data offset");
ZINTRA_STATIC_ASSERT(sizeof(ZintraChipletWitness) == 24, "ZintraChipletWitness size");
ZINTRA_STATIC_ASSERT(ZINTRA_ALIGNOF(ZintraChipletWitness) == 8, "ZintraChipletWitness alignment");
ZINTRA_STATIC_ASSERT(offsetof(ZintraChipletWitness, columns) == 0, "columns offset");
ZINTRA_STATIC_ASSERT(offsetof(ZintraChipletWitness, num_columns) == 8, "num_columns offset");
ZINTRA_STATIC_ASSERT(offsetof(ZintraChipletWitness, num_rows) == 16, "num_rows offset");
ZINTRA_STATIC_ASSERT(sizeof(ZintraError) == 24, "ZintraError size");
ZINTRA_STATIC_ASSERT(ZINTRA_ALIGNOF(ZintraError) == 8, "ZintraError alignment");
ZINTRA_STATIC_ASSERT(offsetof(ZintraError, code) == 0, "code offset");
ZINTRA_STATIC_ASSERT(offsetof(ZintraError, message) == 8, "message offset");
ZINTRA_STATIC_ASSERT(offsetof(ZintraError, message_size) == 16, "message_size offset");
ZINTRA_STATIC_ASSERT(sizeof(ZintraCancelToken) == 1, "ZintraCancelToken size");
#undef ZINTRA_STATIC_ASSERT
#undef ZINTRA_ALIGNOF

#endif /* ZINTRA_H_ */
