/*
 * Checks the row code that extends messages to codewords, the decoding of responses under a degree
 * bound, and the Merkle-committed oracles built from encoded rows. Random messages from fixed
 * seeds are laid out in domain-long rows and encoded in place, so tests keep a copy of the input
 * wherever they need it afterwards. Expected values come from a second route: interpolation
 * followed by reference or serial evaluation, or a plain BLAKE3 hash per leaf. Opened columns are
 * hashed again and walked up to the committed root. Pool-size loops and poll countdowns then check
 * that threading leaves results alone and that cancellation stops a commit.
 */
#include "pcs/ligero_code.h"

#include <gtest/gtest.h>

#include <vector>

#include "blake3.h"
#include "core/parallel.h"
#include "field/basis.h"
#include "pcs/additive_fft.h"
#include "pcs/oracle.h"
#include "support/cancel_positions.h"
#include "support/novel_basis_reference.h"
#include "support/pool_sizes.h"
#include "support/random.h"
#include "testkit/pool_opening.h"

namespace zintra {
namespace {

using test_support::Rng;

using Rows = std::vector<std::vector<B128>>;

// Copies cell by cell because the two row types differ; the source rows stay intact and can serve
// as input again.
OracleRows wiped(const Rows& rows) {
  OracleRows out;
  for (const auto& row : rows) out.emplace_back(row.begin(), row.end());
  return out;
}

// Rows of n values whose first k are random message values.
Rows message_rows(Rng& rng, const LigeroCode& code, size_t count) {
  // Cells from message_len up keep their value-initialized state, leaving room for encode_rows to
  // write the whole codeword over the row.
  Rows rows(count, std::vector<B128>(code.domain_len));
  for (auto& r : rows)
    for (size_t i = 0; i < code.message_len; ++i) r[i] = rng.b128();
  return rows;
}

// Only for shapes that create accepts, since value() is taken without looking at the result first:
// powers of two with 2 <= k < n.
LigeroCode code_for(uint64_t k, uint64_t n) { return LigeroCode::create(k, n).value(); }

// Matches the component as well as the text, so the same wording raised by another layer would
// fail; the actual message is printed on a mismatch.
void expect_error(const ProverError& e, std::string_view component, std::string_view message) {
  EXPECT_TRUE(e.is_protocol(component, message)) << e.message();
}

// The interpolation coefficients of a message on V_k, in the internal basis.
std::vector<B128> interpolate(const LigeroCode& code, std::span<const B128> message) {
  // The inverse transform works in place, so it gets a copy and the caller's message survives.
  std::vector<B128> c(message.begin(), message.end());
  // The transform returns something that tests true on failure, hence EXPECT_FALSE for success.
  // The zero shift selects V_k itself, not the coset that codewords live on.
  EXPECT_FALSE(additive_fft_inverse(code.message_table, c, B128{}));
  return c;
}

TEST(LigeroCode, ShapesOutsideTheRulesAreRejected) {
  // The first three cases are powers of two with bad exponents: k=1 has log_k 0, 8/8 has equal
  // logs, 16/8 has them reversed. Zero counts as a non-power of two, so it gets the second
  // message, not the range one.
  const struct {
    uint64_t k, n;
    const char* message;
  } cases[] = {
      {1, 16, "require 1 <= log_k < log_n <= 63"},
      {8, 8, "require 1 <= log_k < log_n <= 63"},
      {16, 8, "require 1 <= log_k < log_n <= 63"},
      {6, 16, "code and domain lengths must be powers of two"},
      {0, 16, "code and domain lengths must be powers of two"},
      {4, 0, "code and domain lengths must be powers of two"},
  };
  for (const auto& c : cases) {
    const auto code = LigeroCode::create(c.k, c.n);
    ASSERT_FALSE(code.ok()) << c.k << " " << c.n;
    expect_error(code.error(), "ligero", c.message);
  }
}

TEST(LigeroCode, HoldsTheBasisShiftAndTables) {
  const LigeroCode code = code_for(4, 16);
  // Five basis elements are needed for n = 16: four span the domain and the fifth, beta[4], is the
  // shift. Being independent of the first four, it moves the coset clear of their span, so no
  // codeword point falls on a message point.
  const auto basis = std::get<CantorBasis>(cantor_basis(5));
  EXPECT_EQ(code.log_k, 2u);
  EXPECT_EQ(code.log_n, 4u);
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(code.beta[i], basis.beta[i]);
  EXPECT_EQ(code.shift, basis.beta[4]);
  EXPECT_EQ(code.message_table.log_len, 2u);
  EXPECT_EQ(code.codeword_table.log_len, 4u);
  // One more than log_k: this table covers 2k = 8 points.
  EXPECT_EQ(code.double_table.log_len, 3u);
}

// The codeword is the interpolating polynomial evaluated on the coset, and the same
// polynomial gives the message back on V_k.
TEST(LigeroCode, CodewordEvaluatesTheMessagePolynomialOnTheCoset) {
  Rng rng(31);
  const LigeroCode code = code_for(8, 32);
  Rows rows = message_rows(rng, code, 2);
  const Rows input = rows;
  ASSERT_TRUE(encode_rows(code, rows).ok());
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<B128> coeffs = interpolate(code, std::span(input[r]).first(8));
    // Evaluating at shift zero must return the message, which checks the interpolation before its
    // coefficients are used to judge the codeword.
    EXPECT_EQ(ref::novel_basis_evaluations(coeffs, B128{}),
              std::vector<B128>(input[r].begin(), input[r].begin() + 8));
    // Padding with zero coefficients keeps the same polynomial while giving the evaluation its 32
    // points.
    coeffs.resize(32);
    EXPECT_EQ(rows[r], ref::novel_basis_evaluations(coeffs, code.shift));
  }
}

TEST(LigeroCode, ConstantMessageGivesConstantCodeword) {
  const LigeroCode code = code_for(16, 64);
  const B128 c(0x1234, 0xabcd);
  Rows rows = {std::vector<B128>(64)};
  std::fill(rows[0].begin(), rows[0].begin() + 16, c);
  ASSERT_TRUE(encode_rows(code, rows).ok());
  // The polynomial through 16 equal values is the constant c, so each of the 64 coset points
  // evaluates to c as well.
  EXPECT_EQ(rows[0], std::vector<B128>(64, c));
}

TEST(LigeroCode, RowsOfTheWrongLengthAreRejected) {
  Rng rng(32);
  const LigeroCode code = code_for(4, 16);
  Rows rows = message_rows(rng, code, 3);
  // The short row sits in the middle, so looking at the first or last row's length alone would
  // miss it.
  rows[1].resize(15);
  expect_error(encode_rows(code, rows).error(), "ligero", "row buffer must be domain_len long");
}

TEST(LigeroCode, RowsEncodeAlikeForEveryPoolSize) {
  Rng rng(33);
  const LigeroCode code = code_for(size_t{1} << 15, size_t{1} << 16);
  const Rows input = message_rows(rng, code, 3);
  Rows expected = input;
  ASSERT_TRUE(encode_rows(code, expected).ok());
  // At this length rows take the full (parallel) transform, weight rows the one that skips
  // the copying layers: the same codeword.
  EXPECT_EQ(encode_weight_row(code, std::span(input[0]).first(code.message_len)).value(),
            expected[0]);
  // Each pass starts from a fresh copy because encoding overwrites its rows; the expected
  // codewords were computed once, outside the loop.
  test_support::for_each_pool_size([&](size_t) {
    Rows rows = input;
    ASSERT_TRUE(encode_rows(code, rows).ok());
    EXPECT_EQ(rows, expected);
  });
}

// Codes below the parallel transform's length encode a few rows block by block on the pool:
// every row equals the coset evaluations of its message's interpolation, for every pool size
// and for as few rows as one.
TEST(LigeroCode, FewShortRowsEncodeAlikeForEveryPoolSize) {
  Rng rng(35);
  struct Case {
    uint64_t k, n;
    size_t rows;
  };
  for (const Case c :
       {Case{2, 8, 3}, Case{16, 256, 1}, Case{1024, 16384, 5}, Case{2048, 8192, 2}}) {
    const LigeroCode code = code_for(c.k, c.n);
    const Rows input = message_rows(rng, code, c.rows);
    Rows expected;
    for (const auto& row : input) {
      std::vector<B128> coeffs = interpolate(code, std::span(row).first(c.k));
      coeffs.resize(c.n);
      // The serial transform gives the reference, so the expected rows don't depend on the pool
      // being tested.
      additive_fft_forward_serial(code.codeword_table, coeffs, code.shift);
      expected.push_back(std::move(coeffs));
    }
    test_support::for_each_pool_size([&](size_t) {
      Rows rows = input;
      ASSERT_TRUE(encode_rows(code, rows).ok());
      EXPECT_EQ(rows, expected) << "k=" << c.k << " n=" << c.n;
      // The same rows go through the WipedVector overload too, and must give the same cells.
      OracleRows w = wiped(input);
      ASSERT_TRUE(encode_rows(code, std::span<WipedVector<B128>>(w)).ok());
      for (size_t r = 0; r < w.size(); ++r)
        EXPECT_TRUE(std::equal(w[r].begin(), w[r].end(), expected[r].begin())) << r;
    });
  }
}

TEST(LigeroCode, WeightRowsArePaddedMessages) {
  Rng rng(34);
  const LigeroCode code = code_for(8, 32);
  // Five values for a code with k = 8: message cells 5 to 7 must count as zero, just as in the
  // padded row.
  std::vector<B128> message(5);
  for (auto& x : message) x = rng.b128();
  Rows padded = {std::vector<B128>(32)};
  std::copy(message.begin(), message.end(), padded[0].begin());
  ASSERT_TRUE(encode_rows(code, padded).ok());
  EXPECT_EQ(encode_weight_row(code, message).value(), padded[0]);
  // Into a reused buffer: every cell is written, whatever it held.
  std::vector<B128> reused(32);
  // Random leftovers make a cell that the encoder skips or adds to show up as a mismatch.
  for (auto& x : reused) x = rng.b128();
  ASSERT_TRUE(encode_weight_row_into(code, message, reused).ok());
  EXPECT_EQ(reused, padded[0]);
  // Nine values are one more than k = 8.
  expect_error(encode_weight_row(code, std::vector<B128>(9)).error(), "ligero",
               "weight message exceeds the code length");
  expect_error(encode_weight_row_into(code, message, std::span(reused).first(16)).error(), "ligero",
               "row buffer must be domain_len long");
}

TEST(DecodeResponse, ReturnsTheCanonicalInterpolationCoefficients) {
  Rng rng(35);
  const LigeroCode code = code_for(16, 64);
  Rows rows = message_rows(rng, code, 1);
  const std::vector<B128> coeffs = interpolate(code, std::span(rows[0]).first(16));
  ASSERT_TRUE(encode_rows(code, rows).ok());
  const auto decoded = decode_response(code, rows[0], 16);
  ASSERT_TRUE(decoded.ok());
  // Decoding returns canonical-basis coefficients, while interpolate works in the internal basis,
  // so the expected side is converted.
  EXPECT_EQ(decoded.value(), to_canonical_vec(coeffs));
  // A wider bound returns the zero coefficients above k too.
  const auto wide = decode_response(code, rows[0], 20);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(std::vector<B128>(wide->begin(), wide->begin() + 16), decoded.value());
  // A bound of 20 returns 20 coefficients: the 16 of the message and four zeros.
  EXPECT_EQ(std::vector<B128>(wide->begin() + 16, wide->end()), std::vector<B128>(4));
}

// Wide domains are decoded on the pool: a response of degree below 2k (here a random
// polynomial's coset values, built with the serial loops) decodes to its coefficients for every
// pool size, and one above the bound is refused.
TEST(DecodeResponse, WideDomainsDecodeAlikeForEveryPoolSize) {
  Rng rng(37);
  for (const uint64_t n : {uint64_t{1} << 12, uint64_t{1} << 14}) {
    const LigeroCode code = code_for(n / 16, n);
    std::vector<B128> coeffs(n);
    // For n = 4096, k is 256, so coefficients 0 to 511 are random and the rest stay zero.
    for (size_t i = 0; i < 2 * code.message_len; ++i) coeffs[i] = rng.b128();
    std::vector<B128> response = coeffs;
    additive_fft_forward_serial(code.codeword_table, response, code.shift);
    const std::vector<B128> expected =
        to_canonical_vec(std::span<const B128>(coeffs).first(2 * code.message_len));
    test_support::for_each_pool_size([&](size_t) {
      const auto decoded = decode_response(code, response, 2 * code.message_len);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded.value(), expected) << "n=" << n;
      // A bound of 2k - 1 leaves out the topmost random coefficient, index 511 when n = 4096, so
      // the response must be refused.
      expect_error(decode_response(code, response, 2 * code.message_len - 1).error(), "outer",
                   "response exceeds its degree bound");
    });
  }
}

TEST(DecodeResponse, EnforcesTheDegreeBound) {
  Rng rng(36);
  const LigeroCode code = code_for(16, 64);
  Rows rows = message_rows(rng, code, 1);
  ASSERT_TRUE(encode_rows(code, rows).ok());
  // With k = 16 the random message has a nonzero coefficient 15, which a bound of 15 (indices 0 to
  // 14) doesn't admit.
  expect_error(decode_response(code, rows[0], 15).error(), "outer",
               "response exceeds its degree bound");
  // A polynomial whose top coefficient is zero passes the lower bound.
  std::vector<B128> coeffs(64);
  // Indices 0 to 14 are set and 15 stays zero, so the bound of 15 holds exactly.
  for (size_t i = 0; i < 15; ++i) coeffs[i] = rng.b128();
  ASSERT_FALSE(additive_fft_forward(code.codeword_table, coeffs, code.shift));
  const auto decoded = decode_response(code, coeffs, 15);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 15u);
  // A buffer of the wrong length is reported by "ligero", a broken degree bound by "outer";
  // callers can tell the two apart.
  expect_error(decode_response(code, std::vector<B128>(63), 15).error(), "ligero",
               "coefficient extraction needs a domain_len buffer");
}

// Reference leaf hash of column j: a prefix byte, then each row's cell in row order. Three rows
// make 1 + 3 * 16 = 49 bytes. Row order matters, since swapping two differing cells changes the
// digest.
Digest oracle_leaf(const Rows& rows, size_t j) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Inner nodes are hashed with prefix 0x01, so a leaf's input can't be mistaken for a node's.
  const uint8_t prefix = 0x00;
  blake3_hasher_update(&h, &prefix, 1);
  for (const auto& r : rows) {
    // Cells are hashed in the canonical basis, low word first and each word little-endian. The
    // shifts fix that order whatever the host's: a low word of 0x0102 starts with bytes 02 01.
    const B128 c = to_canonical(r[j]);
    uint8_t bytes[16];
    for (int b = 0; b < 8; ++b) {
      bytes[b] = static_cast<uint8_t>(c.lo >> (8 * b));
      bytes[8 + b] = static_cast<uint8_t>(c.hi >> (8 * b));
    }
    blake3_hasher_update(&h, bytes, 16);
  }
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

TEST(LigeroOracle, OpenedColumnsHashToTheRoot) {
  Rng rng(37);
  const LigeroCode code = code_for(16, 64);
  const Rows messages = message_rows(rng, code, 3);
  const LigeroOracle oracle = LigeroOracle::commit(code, messages).value();
  Rows encoded = messages;
  ASSERT_TRUE(encode_rows(code, encoded).ok());
  EXPECT_EQ(oracle.rows, wiped(encoded));
  EXPECT_EQ(oracle.tree.num_leaves(), 64u);

  // Unsorted, with 3 repeated and 40 and 41 sharing a parent: the opening must keep the request's
  // order and repeats, while the proof needs no sibling for that pair.
  const std::vector<uint64_t> indices = {40, 3, 41, 3, 63};
  const auto opening = open_oracle(oracle, indices);
  ASSERT_TRUE(opening.ok());
  ASSERT_EQ(opening->columns.size(), indices.size());
  // Keyed by index, so the repeated column 3 collapses to one leaf for the walk.
  std::map<uint64_t, Digest> leaves;
  for (size_t c = 0; c < indices.size(); ++c) {
    const OpenedColumn& col = opening->columns[c];
    EXPECT_EQ(col.index, indices[c]);
    ASSERT_EQ(col.cells.size(), 3u);
    // One-cell rows let oracle_leaf hash the opened cells themselves, at column 0, instead of the
    // encoded rows.
    Rows column_rows(3, std::vector<B128>(1));
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(col.cells[r], encoded[r][col.index]);
      column_rows[r][0] = col.cells[r];
    }
    leaves[col.index] = oracle_leaf(column_rows, 0);
  }
  // Leaves rebuilt from opened cells, together with the siblings, must reproduce the root; a wrong
  // cell or a sibling out of order would give another digest.
  EXPECT_EQ(test::merkle_walk(64, leaves, opening->proof.siblings), oracle.root());

  const OracleOpening form = OracleStack::prepare(opening.value());
  EXPECT_EQ(form.indices, (std::vector<uint32_t>{40, 3, 41, 3, 63}));
  // Five columns of three cells, flattened column by column: cell 3 is 1 * 3 + 0, the second
  // opened column's row 0, and cell 5 is that column's row 2. Both belong to index 3.
  ASSERT_EQ(form.cells.size(), 15u);
  EXPECT_EQ(form.cells[3], to_canonical(encoded[0][3]));
  EXPECT_EQ(form.cells[5], to_canonical(encoded[2][3]));
  EXPECT_EQ(form.siblings, opening->proof.siblings);
}

// A commitment polls before each row's encoding and while its leaves are hashed (a tall
// oracle's every few hundred rows): set at any poll it stops with the cancellation error, no
// poll after that one on one thread; one past the last poll gives the same tree.
TEST(LigeroOracle, CommitStopsAtEveryPoll) {
  Rng rng(41);
  const LigeroCode code = code_for(8, 64);
  const Rows messages = message_rows(rng, code, 1100);
  // With one thread the polls come in a fixed order, so the count from one run can be used to aim
  // the cancellation in the next.
  with_pool_threads(1, [&] {
    const Digest root = LigeroOracle::commit(code, messages).value().root();
    // A countdown this long doesn't run out, so this commit finishes and yields the total number
    // of polls.
    CancelCountdown all(UINT64_MAX);
    CancelPoints all_points(all.flag());
    ASSERT_EQ(LigeroOracle::commit(code, wiped(messages), &all_points).value().root(), root);
    EXPECT_GT(all.polls(), messages.size());  // rows, then leaf blocks and row runs
    // The extra position lies past the last poll, where the commit must succeed.
    for (const uint64_t k : test_support::cancel_positions(all.polls() + 1)) {
      SCOPED_TRACE(k);
      CancelCountdown countdown(k);
      CancelPoints points(countdown.flag());
      const Result<LigeroOracle> oracle = LigeroOracle::commit(code, wiped(messages), &points);
      if (k > all.polls()) {
        ASSERT_TRUE(oracle.ok());
        EXPECT_EQ(oracle->root(), root);
        continue;
      }
      ASSERT_FALSE(oracle.ok());
      EXPECT_TRUE(is_cancellation(oracle.error()));
      // Stopping at exactly k polls shows that no further poll followed the one that reported the
      // cancellation.
      EXPECT_EQ(countdown.polls(), k);
    }
  });
}

TEST(LigeroOracle, OpeningOutsideTheDomainIsRejected) {
  Rng rng(38);
  const LigeroCode code = code_for(4, 16);
  const LigeroOracle oracle = LigeroOracle::commit(code, message_rows(rng, code, 1)).value();
  // Index 2 is valid and 16 is the first past the domain, so one bad index refuses the whole
  // request.
  expect_error(open_oracle(oracle, std::vector<uint64_t>{2, 16}).error(), "ligero",
               "opened column out of range");
  expect_error(LigeroOracle::commit(code, Rows{}).error(), "ligero",
               "oracle needs at least one row");
}

TEST(LigeroOracle, RebuiltOracleKeepsItsTree) {
  Rng rng(39);
  const LigeroCode code = code_for(8, 32);
  const Rows messages = message_rows(rng, code, 2);
  LigeroOracle first = LigeroOracle::commit(code, messages).value();
  const Digest root = first.root();
  // Taking the tree consumes the oracle, which is why its root was copied beforehand.
  MerkleTree tree = std::move(first).into_tree();
  EXPECT_EQ(tree.root(), root);
  // The rows are encoded again from the messages that the tree was built on; the tree is moved in
  // and must keep its root.
  const LigeroOracle again =
      LigeroOracle::commit_with_tree(code, messages, std::move(tree)).value();
  EXPECT_EQ(again.root(), root);
  EXPECT_EQ(again.rows, LigeroOracle::encode(code, wiped(messages)).value());
}

TEST(OracleStack, RowsAreNumberedAcrossTheOracles) {
  Rng rng(40);
  const LigeroCode code = code_for(4, 16);
  const LigeroOracle a = LigeroOracle::commit(code, message_rows(rng, code, 2)).value();
  const LigeroOracle b = LigeroOracle::commit(code, message_rows(rng, code, 3)).value();
  const OracleStack stack = OracleStack::create({&a, &b}).value();
  EXPECT_EQ(stack.height(), 5u);
  EXPECT_EQ(stack.row_len(), 16u);
  // Comparing addresses, not values, shows that the stack refers to the oracles' own rows, so a
  // and b must outlive it. Rows 0 and 1 belong to a, rows 2 to 4 to b.
  EXPECT_EQ(stack.row(1).value().data(), a.rows[1].data());
  EXPECT_EQ(stack.row(2).value().data(), b.rows[0].data());
  expect_error(stack.row(5).error(), "ligero", "row index past the stack height");

  std::vector<B128> v(16);
  for (auto& x : v) x = rng.b128();
  const auto masked = stack.masked_row(v, 1, 4);
  ASSERT_TRUE(masked.ok());
  // Stack row 4 is row 4 - 2 = 2 of b; it is multiplied pointwise by v and added to row 1 of a.
  for (size_t p = 0; p < 16; ++p) EXPECT_EQ(masked.value()[p], a.rows[1][p] + b.rows[2][p] * v[p]);
  const char* misfit = "product mask rows or vanisher do not fit the stack";
  // Each of the three calls breaks one condition: first row, second row, then the vanisher's
  // length.
  expect_error(stack.masked_row(v, 5, 0).error(), "ligero", misfit);
  expect_error(stack.masked_row(v, 0, 5).error(), "ligero", misfit);
  expect_error(stack.masked_row(std::vector<B128>(15), 0, 1).error(), "ligero", misfit);

  // Same message length but a longer domain, so the rows of a and c can't be combined cell by
  // cell.
  const LigeroCode other = code_for(4, 32);
  const LigeroOracle c = LigeroOracle::commit(other, message_rows(rng, other, 1)).value();
  expect_error(OracleStack::create({&a, &c}).error(), "ligero",
               "stacked oracles must share the row code");
}

TEST(OracleStack, IndexTriples) {
  const std::vector<std::array<uint64_t, 3>> expected = {{10, 13, 16}, {11, 14, 17}, {12, 15, 18}};
  // Triple i is base + i, base + count + i and base + 2 * count + i: with base 10 and count 3, i =
  // 1 gives 11, 14, 17.
  EXPECT_EQ(stack_index_triples(10, 3), expected);
  EXPECT_TRUE(stack_index_triples(4, 0).empty());
}

}  // namespace
}  // namespace zintra
