/*
 * Checks that write_proof turns a Proof into a FlatBuffers buffer that reads back with the same
 * values, keeps its field elements on an 8-byte grid and leaves out the optional parts a proof
 * lacks. Small builders make a plain proof and a full one that extends it, from numbered elements
 * and filled digests. The tests write these, take a verified root through read() and compare what
 * the generated accessors return with the struct that was written. That root points into the
 * written bytes, so they must outlive it. The remaining tests cover half-present optional parts,
 * the size limit and the byte order of one element.
 */
#include "driver/proof_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "core/abort.h"
#include "field/basis.h"
#include "field/felt16.h"
#include "schemas/proof_generated.h"
#include "support/expect_abort.h"

namespace zintra {
namespace {

namespace fp = fbs::proof;

// The high word ~i differs for each i, so a misplaced element shows up, and both words carry data,
// so swapped words do too. For example, elt(1) has low word 0x1111111111111112 and high word
// 0xfffffffffffffffe. The low word may wrap; only distinct values matter.
B128 elt(uint64_t i) { return B128(0x1111111111111111 * i + 1, ~i); }

// Takes n consecutive elements, so elts(5, 4) is elt(5) to elt(8) and continues elts(1, 4) without
// overlap.
std::vector<B128> elts(uint64_t first, size_t n) {
  std::vector<B128> v;
  for (size_t i = 0; i < n; ++i) v.push_back(elt(first + i));
  return v;
}

Digest digest(uint8_t fill) {
  Digest d;
  d.fill(fill);
  return d;
}

// Each round gets three coefficients, and rounds start 10 apart so that their elements differ.
// With seed 30 and two rounds, the polynomials start at elt(30) and elt(40), and the final value
// is elt(30).
SumcheckRecord sumcheck(uint64_t seed, size_t rounds) {
  SumcheckRecord r;
  r.final_value = elt(seed);
  for (size_t i = 0; i < rounds; ++i) r.round_polys.push_back(elts(seed + 10 * i, 3));
  return r;
}

// The two lists share bus names but count from 100 and 200, so a writer that swapped them would
// fail the comparison. With n = 0 both lists are empty.
ClaimLists claims(size_t n) {
  ClaimLists c;
  for (size_t i = 0; i < n; ++i) {
    c.h_evals.push_back({"bus" + std::to_string(i), elt(100 + i)});
    c.logup_claims.push_back({"bus" + std::to_string(i), elt(200 + i)});
  }
  return c;
}

// A proof without buses, chiplets or zero knowledge.
Proof plain_proof() {
  Proof p;
  p.main_values = {elts(1, 4), elts(5, 4)};
  // The empty middle row makes the writer show that a row of no bytes still gets its length
  // prefix.
  p.trace_opening.rows = {{1, 2, 3}, {}, {9}};
  p.trace_opening.siblings = {digest(0xaa), digest(0xbb)};
  p.eval_sumcheck = sumcheck(30, 2);
  // The two lists have different lengths, so exchanging them cannot go unnoticed.
  p.eval_values0 = elts(40, 2);
  p.eval_values1 = elts(42, 1);
  p.main_sumcheck = sumcheck(50, 3);
  p.trace_root = digest(0x11);
  return p;
}

// Everything present: buses, two chiplet tables, zero knowledge.
Proof full_proof() {
  Proof p = plain_proof();
  p.main_claims = claims(2);
  // The h opening and the h root below are set together, because write_proof aborts on a root
  // without its opening.
  p.h_opening = RowOpening{{{7, 7}}, {digest(0xcc)}};
  p.logup_h_root = digest(0x22);
  p.chiplet_heights = {1024, 8};
  p.chiplet_sumchecks = {sumcheck(60, 1), sumcheck(70, 2)};
  p.chiplet_claims = {claims(1), claims(0)};
  // Entry i of each chiplet list belongs to table i. The second table has no claims and no values,
  // which covers empty lists inside a table that is present.
  p.chiplet_values = {{elts(80, 2), elts(82, 2)}, {{}, {}}};
  OuterRecord o;
  o.outer_w = elts(90, 2);
  o.outer_q = elts(92, 3);
  o.outer_p0 = elts(95, 1);
  o.opening0 = {{1, 5, 9}, elts(96, 3), {digest(0x01)}};
  o.opening1 = {{2}, elts(99, 1), {digest(0x02), digest(0x03)}};
  o.aux_root = digest(0x33);
  p.outer = o;
  // The pad root needs the outer record set just above; alone it makes write_proof abort.
  p.pad_root = digest(0x44);
  return p;
}

// Runs the FlatBuffers verifier before handing out the root, with nullptr so that no file
// identifier is asked for. A failed verification is recorded but does not stop the caller.
const fp::ProofRoot* read(const ProofBytes& bytes) {
  flatbuffers::Verifier v(bytes.data(), bytes.size());
  EXPECT_TRUE(v.VerifyBuffer<fp::ProofRoot>(nullptr));
  return flatbuffers::GetRoot<fp::ProofRoot>(bytes.data());
}

// Tells an absent field from one that holds its default value, which the accessors cannot do for
// scalars. The slot is a vtable offset, and a field that was not written has offset 0. The cast is
// needed because generated tables inherit privately from flatbuffers::Table.
bool has(const void* table, uint16_t slot) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->GetOptionalFieldOffset(slot) != 0;
}

// Every Felt16, inline or in a vector, sits at a multiple of 8 from the buffer's start.
class AlignmentCheck {
 public:
  explicit AlignmentCheck(const uint8_t* base) : base_(base) {}
  void at(const void* p) {
    ++count;
    // Measured from the buffer's start and not as an absolute address, so the result does not
    // depend on where the buffer was allocated.
    EXPECT_EQ((static_cast<const uint8_t*>(p) - base_) % 8, 0) << "item " << count;
  }
  void felts(const flatbuffers::Vector<const fp::Felt16*>* v) {
    ASSERT_NE(v, nullptr);
    // Checking the first element is enough for the whole list: elements are 16 bytes apart, which
    // keeps the remainder modulo 8.
    at(v->data());
  }
  // Adds one item for the final value and one for each round polynomial, so a three-round record
  // counts 4.
  void sumcheck(const fp::SumcheckRecord* r) {
    at(r->final_val());
    for (const fp::RoundPoly* poly : *r->round_polys()) felts(poly->coeffs());
  }
  void named(const fp::ClaimLists* c) {
    for (const fp::NamedValue* entry : *c->h_evals()) at(entry->value());
    for (const fp::NamedValue* entry : *c->logup_claims()) at(entry->value());
  }
  // Lets the test compare the number of items visited with the expected total, so a list that came
  // back too short cannot pass silently.
  int count = 0;

 private:
  const uint8_t* base_;
};

std::vector<B128> read_felts(const flatbuffers::Vector<const fp::Felt16*>* v) {
  std::vector<B128> out;
  for (const fp::Felt16* f : *v) out.push_back(B128(f->lo(), f->hi()));
  return out;
}

// The size assertion comes before the loop so that Get(i) stays in range. A failed assertion
// leaves only this helper; the calling test goes on.
void expect_sumcheck(const fp::SumcheckRecord* got, const SumcheckRecord& want) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(B128(got->final_val()->lo(), got->final_val()->hi()), want.final_value);
  ASSERT_EQ(got->round_polys()->size(), want.round_polys.size());
  for (size_t i = 0; i < want.round_polys.size(); ++i)
    EXPECT_EQ(read_felts(got->round_polys()->Get(i)->coeffs()), want.round_polys[i]);
}

void expect_claims(const fp::ClaimLists* got, const ClaimLists& want) {
  ASSERT_NE(got, nullptr);
  // An assertion that fails in here returns from the lambda alone, so the second list is still
  // checked when the first one is wrong.
  auto check_list = [](const auto* list, const std::vector<NamedValue>& w) {
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), w.size());
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(list->Get(i)->bus_id()->str(), w[i].bus_id);
      EXPECT_EQ(B128(list->Get(i)->value()->lo(), list->Get(i)->value()->hi()), w[i].value);
    }
  };
  check_list(got->h_evals(), want.h_evals);
  check_list(got->logup_claims(), want.logup_claims);
}

std::vector<uint8_t> vec(const flatbuffers::Vector<uint8_t>* v) {
  return std::vector<uint8_t>(v->begin(), v->end());
}

// Digest lists are stored as one flat byte vector without lengths between them, so two siblings
// are expected as their bytes back to back.
std::vector<uint8_t> cat(std::initializer_list<Digest> digests) {
  std::vector<uint8_t> out;
  for (const Digest& d : digests) out.insert(out.end(), d.begin(), d.end());
  return out;
}

TEST(ProofWriter, FullProofReadsBackFieldForField) {
  const Proof p = full_proof();
  const ProofBytes bytes = write_proof(p);
  const fp::ProofRoot* r = read(bytes);
  EXPECT_EQ(bytes.size() % 8, 0u);
  EXPECT_EQ(r->version(), 7u);
  EXPECT_EQ(vec(r->trace_root()), cat({p.trace_root}));
  EXPECT_EQ(vec(r->logup_h_root()), cat({*p.logup_h_root}));
  expect_sumcheck(r->main_sumcheck(), p.main_sumcheck);
  expect_claims(r->main_claims(), p.main_claims);
  EXPECT_EQ(read_felts(r->main_values()->values0()), p.main_values.values0);
  EXPECT_EQ(read_felts(r->main_values()->values1()), p.main_values.values1);

  const fp::EvalSection* e = r->evaluation();
  expect_sumcheck(e->sumcheck(), p.eval_sumcheck);
  // Rows: 32-bit little-endian length, then the bytes; the empty row is four zero bytes.
  EXPECT_EQ(vec(e->trace_opening()->rows()),
            (std::vector<uint8_t>{3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 1, 0, 0, 0, 9}));
  EXPECT_EQ(vec(e->trace_opening()->siblings()), cat({digest(0xaa), digest(0xbb)}));
  EXPECT_EQ(read_felts(e->values0()), p.eval_values0);
  EXPECT_EQ(read_felts(e->values1()), p.eval_values1);
  EXPECT_EQ(vec(e->h_opening()->rows()), (std::vector<uint8_t>{2, 0, 0, 0, 7, 7}));
  EXPECT_EQ(vec(e->h_opening()->siblings()), cat({digest(0xcc)}));

  EXPECT_EQ(std::vector<uint64_t>(r->chiplet_heights()->begin(), r->chiplet_heights()->end()),
            (std::vector<uint64_t>{1024, 8}));
  ASSERT_EQ(r->chiplet_sumchecks()->size(), 2u);
  ASSERT_EQ(r->chiplet_claims()->size(), 2u);
  ASSERT_EQ(r->chiplet_values()->size(), 2u);
  // The second round is the one that compares empty claim lists and empty value lists.
  for (size_t i = 0; i < 2; ++i) {
    expect_sumcheck(r->chiplet_sumchecks()->Get(i), p.chiplet_sumchecks[i]);
    expect_claims(r->chiplet_claims()->Get(i), p.chiplet_claims[i]);
    EXPECT_EQ(read_felts(r->chiplet_values()->Get(i)->values0()), p.chiplet_values[i].values0);
    EXPECT_EQ(read_felts(r->chiplet_values()->Get(i)->values1()), p.chiplet_values[i].values1);
  }

  EXPECT_EQ(vec(r->pad_root()), cat({*p.pad_root}));
  const fp::OuterSection* o = r->outer();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(vec(o->aux_root()), cat({p.outer->aux_root}));
  EXPECT_EQ(read_felts(o->outer_w()), p.outer->outer_w);
  EXPECT_EQ(read_felts(o->outer_q()), p.outer->outer_q);
  EXPECT_EQ(read_felts(o->outer_p0()), p.outer->outer_p0);
  for (auto [got, want] : {std::pair{o->opening0(), &p.outer->opening0},
                           std::pair{o->opening1(), &p.outer->opening1}}) {
    EXPECT_EQ(std::vector<uint32_t>(got->indices()->begin(), got->indices()->end()), want->indices);
    EXPECT_EQ(read_felts(got->cells()), want->cells);
    // The siblings are joined by hand because cat takes an initializer list, not a vector. The
    // second opening has two, so their order is tested.
    std::vector<uint8_t> sib;
    for (const Digest& d : want->siblings) sib.insert(sib.end(), d.begin(), d.end());
    EXPECT_EQ(vec(got->siblings()), sib);
  }
}

TEST(ProofWriter, EveryFeltSitsOnAnEightByteBoundary) {
  const ProofBytes bytes = write_proof(full_proof());
  const fp::ProofRoot* r = read(bytes);
  AlignmentCheck a(bytes.data());
  a.sumcheck(r->main_sumcheck());
  a.named(r->main_claims());
  a.felts(r->main_values()->values0());
  a.felts(r->main_values()->values1());
  a.sumcheck(r->evaluation()->sumcheck());
  a.felts(r->evaluation()->values0());
  a.felts(r->evaluation()->values1());
  // The heights are 64-bit integers and not field elements, but they need the same alignment and
  // add one to the count.
  a.at(r->chiplet_heights()->data());
  for (const fp::SumcheckRecord* s : *r->chiplet_sumchecks()) a.sumcheck(s);
  for (const fp::ClaimLists* c : *r->chiplet_claims()) a.named(c);
  for (const fp::ValueLists* v : *r->chiplet_values()) {
    a.felts(v->values0());
    a.felts(v->values1());
  }
  a.felts(r->outer()->outer_w());
  a.felts(r->outer()->outer_q());
  a.felts(r->outer()->outer_p0());
  a.felts(r->outer()->opening0()->cells());
  a.felts(r->outer()->opening1()->cells());
  // The sum is 4 for the main sumcheck, 4 claims, 2 main values, 3 + 2 for the evaluation, 1 for
  // the heights, 5 + 2 + 4 for the chiplets and 5 for the outer section.
  EXPECT_EQ(a.count, 32);  // every element list and inline value of full_proof()
}

TEST(ProofWriter, PresenceRulesOfAPlainProof) {
  const ProofBytes bytes = write_proof(plain_proof());
  const fp::ProofRoot* r = read(bytes);
  EXPECT_EQ(r->version(), 7u);
  // Chiplet vectors present and empty; bus lists present and empty.
  ASSERT_NE(r->chiplet_heights(), nullptr);
  ASSERT_NE(r->chiplet_sumchecks(), nullptr);
  ASSERT_NE(r->chiplet_claims(), nullptr);
  ASSERT_NE(r->chiplet_values(), nullptr);
  EXPECT_EQ(r->chiplet_heights()->size(), 0u);
  EXPECT_EQ(r->chiplet_sumchecks()->size(), 0u);
  EXPECT_EQ(r->chiplet_claims()->size(), 0u);
  EXPECT_EQ(r->chiplet_values()->size(), 0u);
  ASSERT_NE(r->main_claims()->h_evals(), nullptr);
  ASSERT_NE(r->main_claims()->logup_claims(), nullptr);
  EXPECT_EQ(r->main_claims()->h_evals()->size(), 0u);
  EXPECT_EQ(r->main_claims()->logup_claims()->size(), 0u);
  // No h pool: no field 2 and no h opening; no zero knowledge: neither field 11 nor 12.
  EXPECT_FALSE(has(r, fp::ProofRoot::VT_LOGUP_H_ROOT));
  EXPECT_FALSE(has(r->evaluation(), fp::EvalSection::VT_H_OPENING));
  EXPECT_FALSE(has(r, fp::ProofRoot::VT_PAD_ROOT));
  EXPECT_FALSE(has(r, fp::ProofRoot::VT_OUTER));
  // Field n has vtable slot 4 + 2n, so slots 4 to 24 are fields 0 to 10. The h root is skipped
  // because it was just shown to be absent.
  for (uint16_t slot = 4; slot <= 24; slot += 2) {
    if (slot != fp::ProofRoot::VT_LOGUP_H_ROOT) {
      EXPECT_TRUE(has(r, slot)) << slot;
    }
  }
}

// Each proof gets one half of a pair: an h root without an h opening, then a pad root without an
// outer record.
TEST(ProofWriter, MismatchedOptionalPartsAbort) {
  Proof a = plain_proof();
  a.logup_h_root = digest(1);
  EXPECT_THROW(write_proof(a), Abort);
  Proof b = plain_proof();
  b.pad_root = digest(1);
  EXPECT_THROW(write_proof(b), Abort);
}

TEST(ProofWriter, TwoGigabyteLimit) {
  const size_t max = (size_t{1} << 31) - 1;
  EXPECT_NO_THROW(check_proof_room(max - 10, 10));
  EXPECT_NO_THROW(check_proof_room(0, max));
  // Each pair exceeds the limit in its own way: by one byte, by a single oversized addition, by a
  // size already too large, and by overflow. In the last, 5 + ~0 wraps to 4, so a check that
  // merely compared the sum would accept it.
  for (auto [current, adding] : {std::pair{max - 10, size_t{11}}, std::pair{size_t{0}, max + 1},
                                 std::pair{max + 1, size_t{0}}, std::pair{size_t{5}, ~size_t{0}}})
    EXPECT_ABORT(check_proof_room(current, adding), "cannot grow buffer beyond 2 gigabytes")
        << current << " + " << adding;
}

TEST(ProofWriter, FeltBytesAreLowWordFirstLittleEndian) {
  const Felt16 f = to_felt16(B128(0x0807060504030201, 0x100f0e0d0c0b0a09));
  // The low word's least significant byte, 0x01, comes first and the high word's, 0x09, lands at
  // index 8, so byte i holds i + 1.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f.bytes[i], i + 1);
}

}  // namespace
}  // namespace zintra
