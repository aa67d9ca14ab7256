/*
 * Decides whether raw bytes may be read as a bundle. verify_bundle runs the FlatBuffers verifier
 * first and only then hands the root to Walk, which follows offsets without bounds checks of its
 * own and so depends on that order. Walk goes through the tree depth first, feeds one running
 * total and stops at the first false, which verify_bundle turns into its single error.
 * AlignedBundle supplies the aligned view that verify_bundle demands. check_format_version reads
 * the root without verifying it, so it has to come afterwards.
 */
#include "statement/bundle_verify.h"

#include <cstring>

#include "schemas/bundle_generated.h"

namespace zintra {
namespace {

namespace fb = fbs::bundle;
using flatbuffers::Offset;
using flatbuffers::Vector;

ProverError invalid() { return ProverError::protocol("wire", "invalid FlatBuffer"); }

// The second pass over a bundle that the FlatBuffers verifier has accepted, so every offset
// read here is known to stay inside the buffer and the recursion is bounded by its depth limit.
// Each item reached adds its bytes to a running total, once per time it is reached.
class Walk {
 public:
  // base must be the start of the verified buffer, because vector() measures element positions
  // from it.
  explicit Walk(const uint8_t* base) : base_(base) {}

  // An absent field arrives as a null pointer and passes; the root table itself must not be null.
  // The && chain stops at the first item that fails.
  bool bundle(const fb::Bundle* t) {
    return table(t) && str(t->name()) && bytes(t->column_layout()) &&
           bytes(t->virtual_column_layout()) && opt(t->virtual_expander()) &&
           opt(t->constraint_ast()) && tables(t->boundary_constraints()) &&
           tables(t->fixed_columns()) && tables(t->permutation_checks()) &&
           tables(t->chiplet_defs()) && tables(t->inline_chiplets()) &&
           tables(t->inline_chiplet_kernels()) && felts(t->public_inputs()) &&
           opt(t->main_trace()) && tables(t->chiplet_traces()) && opt(t->config());
  }

 private:
  // The second argument of scalars is the required alignment; the element size comes from the
  // vector's type.
  bool walk(const fb::SourceRef* t) { return table(t) && scalars(t->column_indices(), 4); }
  bool walk(const fb::BusSource* t) {
    return table(t) && opt(t->source()) && str(t->challenge_label());
  }
  bool walk(const fb::PermutationCheckSpec* t) {
    return table(t) && tables(t->sources()) && str(t->clock_waiver_reason());
  }
  bool walk(const fb::PermutationCheck* t) {
    return table(t) && str(t->bus_id()) && opt(t->spec());
  }
  bool walk(const fb::Segment* t) { return table(t) && felts(t->values()); }
  // sparse_rows is the one vector here that needs its elements at a multiple of 8.
  bool walk(const fb::FixedColumn* t) {
    return table(t) && bytes(t->custom_bits()) && felts(t->values()) &&
           scalars(t->sparse_rows(), 8) && felts(t->sparse_values()) && tables(t->segments());
  }
  bool walk(const fb::InlineChipletKernel* t) { return table(t); }
  bool walk(const fb::BoundaryConstraint* t) { return table(t); }
  bool walk(const fb::AstNode* t) { return table(t) && scalars(t->sum_children(), 4); }
  bool walk(const fb::ConstraintAst* t) {
    return table(t) && tables(t->nodes()) && scalars(t->roots(), 4) && strs(t->labels());
  }
  bool walk(const fb::ExpanderEntry* t) { return table(t); }
  bool walk(const fb::VirtualExpander* t) { return table(t) && tables(t->entries()); }
  // Recursive: inline_chiplets holds further ChipletDefs, which come back here through tables().
  bool walk(const fb::ChipletDef* t) {
    return table(t) && str(t->name()) && bytes(t->column_layout()) &&
           bytes(t->virtual_column_layout()) && opt(t->virtual_expander()) &&
           opt(t->constraint_ast()) && tables(t->boundary_constraints()) &&
           tables(t->fixed_columns()) && tables(t->permutation_checks()) &&
           tables(t->inline_chiplets()) && tables(t->inline_chiplet_kernels());
  }
  bool walk(const fb::Config* t) { return table(t); }
  bool walk(const fb::TraceColumn* t) { return table(t) && bytes(t->data()); }
  bool walk(const fb::Trace* t) { return table(t) && tables(t->columns()); }

  template <class T>
  bool opt(const T* t) {
    return t == nullptr || walk(t);
  }

  // A table counts its vtable and its inline bytes.
  bool table(const void* t) {
    const auto* p = static_cast<const uint8_t*>(t);
    int32_t back;
    // A table starts with a signed 32-bit distance that is subtracted to reach its vtable: a table
    // at offset 40 storing 16 has its vtable at 24.
    std::memcpy(&back, p, 4);
    const uint8_t* vtable = p - back;
    uint16_t vt_len, inline_len = 0;
    std::memcpy(&vt_len, vtable, 2);
    // The verifier guarantees the vtable's own length only; a vtable of fewer than 4 bytes has
    // no inline-size entry.
    if (vt_len >= 4) std::memcpy(&inline_len, vtable + 2, 2);
    return add(uint64_t{vt_len} + inline_len);
  }

  // A vector counts its length word and its elements; its first element must sit at a
  // multiple of `align` from the buffer's start.
  bool vector(const void* v, uint64_t count, uint64_t elem_size, uint64_t align) {
    // The 4 skips the length word. With align 8, a vector at offset 20 passes because its elements
    // start at 24, while one at offset 16 fails because they start at 20.
    const uint64_t first = static_cast<uint64_t>(static_cast<const uint8_t*>(v) - base_) + 4;
    if (first % align != 0) return false;
    // The count comes from a 32-bit length word and elements are small, so this product cannot
    // wrap in 64 bits.
    return add(4 + count * elem_size);
  }

  template <class T>
  bool scalars(const Vector<T>* v, uint64_t align) {
    return v == nullptr || vector(v, v->size(), sizeof(T), align);
  }
  bool bytes(const Vector<uint8_t>* v) { return scalars(v, 1); }
  bool felts(const Vector<const fb::Felt16*>* v) {
    return v == nullptr || vector(v, v->size(), sizeof(fb::Felt16), 1);
  }

  template <class T>
  bool tables(const Vector<Offset<T>>* v) {
    if (v == nullptr) return true;
    // The slots themselves are counted, 4 bytes each, before any element is followed.
    if (!vector(v, v->size(), 4, 4)) return false;
    for (const T* e : *v)
      if (!walk(e)) return false;
    return true;
  }

  // The final 1 in the sum is the zero byte that ends a FlatBuffers string, so "abc" adds 4 + 3 +
  // 1 = 8.
  bool str(const flatbuffers::String* s) {
    if (s == nullptr) return true;
    // Counted before the contents are read, so the work of the UTF-8 scan is bounded by the
    // apparent-size limit too.
    if (!add(4 + uint64_t{s->size()} + 1)) return false;
    return is_valid_utf8({reinterpret_cast<const uint8_t*>(s->data()), s->size()});
  }
  bool strs(const Vector<Offset<flatbuffers::String>>* v) {
    if (v == nullptr) return true;
    if (!vector(v, v->size(), 4, 4)) return false;
    for (const flatbuffers::String* s : *v)
      if (!str(s)) return false;
    return true;
  }

  // The limit is inclusive: a total of exactly BUNDLE_MAX_APPARENT_BYTES still passes. The total
  // only grows, so once it is over the limit each later call fails too.
  bool add(uint64_t n) {
    total_ += n;
    return total_ <= BUNDLE_MAX_APPARENT_BYTES;
  }

  const uint8_t* base_;
  uint64_t total_ = 0;
};

}  // namespace

AlignedBundle::AlignedBundle(std::span<const uint8_t> bytes) {
  // In this branch the object owns nothing, so the caller's memory must outlive it.
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 == 0) {
    bytes_ = bytes;
    return;
  }
  // Rounds up to whole words and always keeps at least one: 16 and 17 bytes both take 3 words.
  copy_.resize(bytes.size() / 8 + 1);
  std::memcpy(copy_.data(), bytes.data(), bytes.size());
  // The view keeps the original length, so the padding in the last word is not part of the bundle.
  bytes_ = {reinterpret_cast<const uint8_t*>(copy_.data()), bytes.size()};
}

Status verify_bundle(std::span<const uint8_t> bytes) {
  // Alignment is the caller's duty, so a breach goes to check() and is not reported as a malformed
  // bundle.
  check(reinterpret_cast<uintptr_t>(bytes.data()) % 8 == 0 || bytes.empty(),
        "verify_bundle: bundle bytes must be 8-byte aligned");
  // The root offset alone takes 4 bytes. The upper bound is the library's own buffer limit, tested
  // before the verifier is constructed.
  if (bytes.size() < 4 || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return invalid();
  flatbuffers::Verifier::Options options;
  options.max_depth = BUNDLE_MAX_DEPTH;
  options.max_tables = BUNDLE_MAX_TABLES;
  options.check_alignment = true;
  options.check_nested_flatbuffers = true;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), options);
  // The null argument means that no file identifier is required.
  if (!verifier.VerifyBuffer<fb::Bundle>(nullptr)) return invalid();
  if (!Walk(bytes.data()).bundle(flatbuffers::GetRoot<fb::Bundle>(bytes.data()))) return invalid();
  return {};
}

Status check_format_version(std::span<const uint8_t> bytes) {
  if (flatbuffers::GetRoot<fb::Bundle>(bytes.data())->version() != WIRE_FORMAT_VERSION)
    return ProverError::protocol("wire", "wire format version mismatch");
  return {};
}

// The lead byte fixes the sequence length n and the range of the second byte; later bytes need
// only be continuation bytes. Empty text is valid.
bool is_valid_utf8(std::span<const uint8_t> text) {
  const uint8_t* p = text.data();
  const uint8_t* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    // The narrowed range rejects bad code points without decoding them: E0 80 80 fails because 80
    // is below A0, and ED A0 80 (U+D800) fails because A0 is above 9F.
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Reached by stray continuation bytes 80 to BF, by C0 and C1, which could only start
      // overlong forms, and by F5 to FF.
      return false;
    }
    // Must precede the read of p[1]: text ending in E2 82 has 2 bytes left where 3 are needed.
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

}  // namespace zintra
