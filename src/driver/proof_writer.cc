/*
 * Serializes a Proof into a single FlatBuffer and returns a malloc-owned copy of it. FlatBuffers
 * needs children finished before the table that points to them is opened, so Writer::write works
 * from the leaves up: digests, vectors and nested records first, then the sections, then the root.
 * The helpers share one builder and return offsets into it. Before creating an object they call
 * room, so a proof that grows too large ends in the abort of check_proof_room. The order of
 * creation fixes the layout, so moving calls around changes the output bytes even when the content
 * is equal.
 */
#include "driver/proof_writer.h"

#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/basis.h"
#include "schemas/proof_generated.h"
#include "statement/bundle_verify.h"

namespace zintra {
namespace {

namespace fp = fbs::proof;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Vector;

static_assert(std::endian::native == std::endian::little,
              "element vectors are copied in their in-memory form");
// felts reinterprets B128 arrays as Felt16 arrays, so the size and the place of both halves must
// match exactly.
static_assert(sizeof(fp::Felt16) == sizeof(B128) && offsetof(B128, lo) == 0 &&
              offsetof(B128, hi) == 8);

// Bound on the bytes one table adds: vtable, fields, padding.
constexpr size_t TABLE_ROOM = 256;
// Alignment padding a vector or string may add in front of and behind its contents.
constexpr size_t PAD_ROOM = 16;

using Bytes = Offset<Vector<uint8_t>>;
using Felts = Offset<Vector<const fp::Felt16*>>;

// The proof's objects in their order of creation. Every object checks first that it still fits.
class Writer {
 public:
  Writer() : b_(PROOF_BUILDER_CAPACITY) {}

  // Runs once per Writer, because Finish closes the builder.
  ProofBytes write(const Proof& p) {
    check(p.logup_h_root.has_value() == p.h_opening.has_value(),
          "write_proof: h root and h opening must come together");
    check(p.pad_root.has_value() == p.outer.has_value(),
          "write_proof: pad root and outer record must come together");

    const Bytes trace_root = digest(p.trace_root);
    // A zero offset is FlatBuffers' null: adding it to a table leaves the field absent, which a
    // reader can tell apart from an empty vector. The other optional parts below use the same
    // form.
    const Bytes h_root = p.logup_h_root ? digest(*p.logup_h_root) : 0;

    const auto main_sumcheck = sumcheck_record(p.main_sumcheck);
    const auto main_claims = claim_lists(p.main_claims);
    const auto main_values = value_lists(p.main_values);

    const auto eval_sumcheck = sumcheck_record(p.eval_sumcheck);
    const auto trace_opening = row_opening(p.trace_opening);
    const Felts eval_values0 = felts(p.eval_values0);
    const Felts eval_values1 = felts(p.eval_values1);
    const auto h_opening = p.h_opening ? row_opening(*p.h_opening) : 0;
    // From here to Finish the table is open and no vector, string or other table may be created,
    // so the room check and all children come first.
    room(TABLE_ROOM);
    fp::EvalSectionBuilder eval(b_);
    // The builder fills its buffer from the end towards the front, so the field added last lies
    // nearest the start of the table.
    eval.add_h_opening(h_opening);
    eval.add_values1(eval_values1);
    eval.add_values0(eval_values0);
    eval.add_trace_opening(trace_opening);
    eval.add_sumcheck(eval_sumcheck);
    const auto evaluation = eval.Finish();

    // Heights take 8 bytes each, so three of them ask for 16 + 24 = 40 bytes. The check comes
    // before Align because the padding counts as well.
    room(PAD_ROOM + 8 * p.chiplet_heights.size());
    b_.Align(8);
    const auto heights = b_.CreateVector(p.chiplet_heights);

    // A vector of tables stores offsets, so its tables are all finished first and their offsets
    // collected in list order. Records are grouped by kind: all sumchecks, then all claims, then
    // all values.
    std::vector<Offset<fp::SumcheckRecord>> sumchecks;
    for (const SumcheckRecord& r : p.chiplet_sumchecks) sumchecks.push_back(sumcheck_record(r));
    const auto chiplet_sumchecks = offsets(sumchecks);
    std::vector<Offset<fp::ClaimLists>> claims;
    for (const ClaimLists& c : p.chiplet_claims) claims.push_back(claim_lists(c));
    const auto chiplet_claims = offsets(claims);
    std::vector<Offset<fp::ValueLists>> values;
    for (const ValueLists& v : p.chiplet_values) values.push_back(value_lists(v));
    const auto chiplet_values = offsets(values);

    const Bytes pad_root = p.pad_root ? digest(*p.pad_root) : 0;

    // Stays null without an outer record, so the root then has no outer field.
    Offset<fp::OuterSection> outer = 0;
    if (p.outer) {
      const OuterRecord& o = *p.outer;
      const Bytes aux_root = digest(o.aux_root);
      const Felts w = felts(o.outer_w);
      const Felts q = felts(o.outer_q);
      const Felts p0 = felts(o.outer_p0);
      const auto opening0 = opening_record(o.opening0);
      const auto opening1 = opening_record(o.opening1);
      room(TABLE_ROOM);
      fp::OuterSectionBuilder t(b_);
      t.add_opening1(opening1);
      t.add_opening0(opening0);
      t.add_outer_p0(p0);
      t.add_outer_q(q);
      t.add_outer_w(w);
      t.add_aux_root(aux_root);
      outer = t.Finish();
    }

    room(TABLE_ROOM);
    fp::ProofRootBuilder root(b_);
    root.add_outer(outer);
    root.add_pad_root(pad_root);
    root.add_chiplet_values(chiplet_values);
    root.add_chiplet_claims(chiplet_claims);
    root.add_chiplet_sumchecks(chiplet_sumchecks);
    root.add_chiplet_heights(heights);
    root.add_evaluation(evaluation);
    root.add_main_values(main_values);
    root.add_main_claims(main_claims);
    root.add_main_sumcheck(main_sumcheck);
    root.add_logup_h_root(h_root);
    root.add_trace_root(trace_root);
    root.add_version(WIRE_FORMAT_VERSION);
    const auto finished = root.Finish();
    // Finish still adds the root offset and the padding that aligns the whole buffer.
    room(PAD_ROOM);
    b_.Finish(finished);
    // The finished bytes belong to b_ and vanish with the Writer, so they are copied out here.
    return ProofBytes({b_.GetBufferPointer(), b_.GetSize()});
  }

 private:
  // Callers pass upper bounds, not exact sizes, so a proof that would end just under the limit can
  // be refused too. Call it before the builder grows, not after.
  void room(size_t adding) { check_proof_room(b_.GetSize(), adding); }

  Bytes digest(const Digest& d) { return bytes(d); }

  Bytes bytes(std::span<const uint8_t> v) {
    room(PAD_ROOM + v.size());
    return b_.CreateVector(v.data(), v.size());
  }

  // write_felt_vector: the elements' 16-byte forms are their in-memory form, so the whole list
  // is copied in one piece. FlatBuffers skips the alignment of an empty vector; the explicit
  // Align keeps even an empty [Felt16] or [ulong] at 8, as verifiers that check element
  // alignment expect.
  Felts felts(std::span<const B128> v) {
    room(PAD_ROOM + 16 * v.size());
    b_.Align(8);
    return b_.CreateVectorOfStructs(reinterpret_cast<const fp::Felt16*>(v.data()), v.size());
  }

  template <class T>
  Offset<Vector<Offset<T>>> offsets(const std::vector<Offset<T>>& v) {
    // Table offsets are 32 bits wide, hence 4 bytes per entry.
    room(PAD_ROOM + 4 * v.size());
    return b_.CreateVector(v);
  }

  // Concatenated 32-byte digests.
  Bytes digests(std::span<const Digest> v) {
    room(PAD_ROOM + 32 * v.size());
    uint8_t* dst = nullptr;
    // dst points into the builder's own buffer and is good only until the next creation, which may
    // move that buffer, so the copy follows at once.
    const Bytes out(b_.CreateUninitializedVector(v.size() * 32, 1, &dst));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(dst, v.data(), v.size() * 32);
    return out;
  }

  // Each round's coefficients become a vector and then a table of their own; only when all rounds
  // are finished can the vector of their offsets be written, and after it the record.
  Offset<fp::SumcheckRecord> sumcheck_record(const SumcheckRecord& r) {
    std::vector<Offset<fp::RoundPoly>> rounds;
    rounds.reserve(r.round_polys.size());
    for (const std::vector<B128>& coeffs : r.round_polys) {
      const Felts c = felts(coeffs);
      room(TABLE_ROOM);
      fp::RoundPolyBuilder t(b_);
      t.add_coeffs(c);
      rounds.push_back(t.Finish());
    }
    const auto round_polys = offsets(rounds);
    room(TABLE_ROOM);
    // Felt16 is a struct, stored inline in the table and not through an offset. The add call
    // copies it, so the address of a local is enough.
    const fp::Felt16 final_val(r.final_value.lo, r.final_value.hi);
    fp::SumcheckRecordBuilder t(b_);
    t.add_final_val(&final_val);
    t.add_round_polys(round_polys);
    return t.Finish();
  }

  // Keeps list order and duplicates. CreateString does not share equal strings, so a bus id that
  // occurs twice is written twice.
  Offset<Vector<Offset<fp::NamedValue>>> named_values(const std::vector<NamedValue>& list) {
    std::vector<Offset<fp::NamedValue>> out;
    out.reserve(list.size());
    for (const NamedValue& named : list) {
      room(PAD_ROOM + named.bus_id.size());
      const auto id = b_.CreateString(named.bus_id);
      room(TABLE_ROOM);
      const fp::Felt16 value(named.value.lo, named.value.hi);
      fp::NamedValueBuilder t(b_);
      t.add_value(&value);
      t.add_bus_id(id);
      out.push_back(t.Finish());
    }
    return offsets(out);
  }

  Offset<fp::ClaimLists> claim_lists(const ClaimLists& c) {
    const auto h_evals = named_values(c.h_evals);
    const auto logup_claims = named_values(c.logup_claims);
    room(TABLE_ROOM);
    fp::ClaimListsBuilder t(b_);
    t.add_logup_claims(logup_claims);
    t.add_h_evals(h_evals);
    return t.Finish();
  }

  Offset<fp::ValueLists> value_lists(const ValueLists& v) {
    const Felts values0 = felts(v.values0);
    const Felts values1 = felts(v.values1);
    room(TABLE_ROOM);
    fp::ValueListsBuilder t(b_);
    t.add_values1(values1);
    t.add_values0(values0);
    return t.Finish();
  }

  // Each row as its 32-bit little-endian length and its bytes.
  Offset<fp::RowOpening> row_opening(const RowOpening& o) {
    // The first pass sizes the vector so that the second can fill it in place. Rows of 5 and 0
    // bytes give (4 + 5) + (4 + 0) = 13; an empty row still writes its length.
    uint64_t total = 0;
    for (const std::vector<uint8_t>& row : o.rows) {
      total += 4 + uint64_t{row.size()};
      room(PAD_ROOM + total);  // also keeps every row length within 32 bits
    }
    // Repeats the check for an opening without rows, where the loop above never runs.
    room(PAD_ROOM + total);
    uint8_t* dst = nullptr;
    const Bytes rows(b_.CreateUninitializedVector(total, 1, &dst));
    for (const std::vector<uint8_t>& row : o.rows) {
      const uint32_t len = static_cast<uint32_t>(row.size());
      store_le(dst, len);
      dst += 4;
      if (len != 0) std::memcpy(dst, row.data(), len);
      dst += len;
    }
    // This creation may move the buffer, so dst must not be used from here on.
    const Bytes siblings = digests(o.siblings);
    room(TABLE_ROOM);
    fp::RowOpeningBuilder t(b_);
    t.add_siblings(siblings);
    t.add_rows(rows);
    return t.Finish();
  }

  // Indices need no explicit Align, unlike the cells, which get theirs in felts.
  Offset<fp::OracleOpening> opening_record(const OracleOpening& o) {
    room(PAD_ROOM + 4 * o.indices.size());
    const auto indices = b_.CreateVector(o.indices);
    const Felts cells = felts(o.cells);
    const Bytes siblings = digests(o.siblings);
    room(TABLE_ROOM);
    fp::OracleOpeningBuilder t(b_);
    t.add_siblings(siblings);
    t.add_cells(cells);
    t.add_indices(indices);
    return t.Finish();
  }

  FlatBufferBuilder b_;
};

}  // namespace

// Empty input leaves a null pointer and size 0 without calling malloc. A failed allocation throws
// before data_ owns anything.
ProofBytes::ProofBytes(std::span<const uint8_t> bytes) : size_(bytes.size()) {
  if (bytes.empty()) return;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, bytes.data(), bytes.size());
  data_.reset(p);
}

// A new Writer for each call, so nothing carries over between proofs.
ProofBytes write_proof(const Proof& proof) { return Writer().write(proof); }

void check_proof_room(size_t current, size_t adding) {
  // The first test keeps the subtraction from wrapping, and subtracting instead of adding keeps a
  // huge `adding` from overflowing. With `current` 10 bytes under the maximum, adding 10 passes
  // and adding 11 aborts.
  if (current > FLATBUFFERS_MAX_BUFFER_SIZE || adding > FLATBUFFERS_MAX_BUFFER_SIZE - current)
    abort_with("cannot grow buffer beyond 2 gigabytes");
}

}  // namespace zintra
