/*
 * Serializes a program and its chiplet definitions into one byte stream and hashes it with BLAKE3.
 * compute_program_id walks the records in a fixed order, and each encode function appends its part
 * to the same ProgramIdHasher, which stages bytes until they no longer fit or finish() flushes
 * them. Lists carry a count, optionals a presence byte and variants a kind byte, so neighbouring
 * fields cannot run into each other. Field order, integer widths and enum values are all part of
 * the id: changing one of them changes the digest of programs that use it.
 */
#include "statement/program_id.h"

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/felt16.h"

namespace zintra {
namespace {

// Each type goes in as the numeric value of its enum, so renumbering ColumnType changes the ids of
// existing programs.
void write_layout(ProgramIdHasher& h, std::span<const ColumnType> layout) {
  h.write_u64(layout.size());
  for (ColumnType t : layout) h.write_u8(static_cast<uint8_t>(t));
}

void write_felts(ProgramIdHasher& h, std::span<const B128> values) {
  h.write_u64(values.size());
  for (const B128& v : values) h.write_felt(v);
}

// The presence byte keeps an absent value apart from zero: none is the single byte 0, while 0 is
// the byte 1 followed by eight zero bytes.
void write_optional_u64(ProgramIdHasher& h, const std::optional<uint64_t>& v) {
  h.write_u8(v ? 1 : 0);
  if (v) h.write_u64(*v);
}

void write_optional_expander(ProgramIdHasher& h, const std::optional<VirtualExpander>& ex) {
  h.write_u8(ex ? 1 : 0);
  if (ex) encode_expander(h, *ex);
}

// Writes the variant position, then the payload of the alternative held. The last branch takes
// whatever the others did not and reads its side, so a new alternative without such a member fails
// to compile until it gets its own branch.
void encode_source(ProgramIdHasher& h, const SourceKind& s) {
  h.write_u8(static_cast<uint8_t>(s.tag()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SourceKind::Column>) {
          h.write_u64(v.col);
        } else if constexpr (std::is_same_v<T, SourceKind::Columns>) {
          // The count marks where the list ends; without it the last columns could be read as the
          // label length that follows the source.
          h.write_u64(v.cols.size());
          for (uint64_t c : v.cols) h.write_u64(c);
        } else if constexpr (std::is_same_v<T, SourceKind::RowIndexLeBytes>) {
          h.write_u64(v.byte_count);
        } else if constexpr (std::is_same_v<T, SourceKind::Constant>) {
          h.write_felt(v.value);
        } else if constexpr (std::is_same_v<T, SourceKind::RowIndexByte>) {
          h.write_u64(v.byte_index);
        } else if constexpr (std::is_same_v<T, SourceKind::PhaseColumn>) {
          h.write_u64(v.col);
        } else {
          h.write_u8(static_cast<uint8_t>(v.side));
        }
      },
      s.v);
}

// Same pattern as encode_source, but a shape that matches no branch writes its kind byte alone. A
// new shape with a payload therefore needs a branch here, as the compiler will not ask for one.
void encode_shape(ProgramIdHasher& h, const FixedShape& shape) {
  h.write_u8(static_cast<uint8_t>(shape.kind()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FixedShape::Custom>) {
          h.write_u64(v.bits.size());
          // Flags are not packed: three of them take three bytes after the 8-byte count.
          for (bool b : v.bits) h.write_u8(b ? 1 : 0);
        } else if constexpr (std::is_same_v<T, FixedShape::Periodic>) {
          h.write_u64(v.period);
          write_felts(h, v.values);
        } else if constexpr (std::is_same_v<T, FixedShape::Sparse>) {
          h.write_u64(v.pairs.size());
          for (const auto& [row, value] : v.pairs) {
            h.write_u64(row);
            h.write_felt(value);
          }
        } else if constexpr (std::is_same_v<T, FixedShape::Dense>) {
          write_felts(h, v.values);
        } else if constexpr (std::is_same_v<T, FixedShape::Cadence>) {
          h.write_u64(v.stride);
          h.write_u64(v.count);
          h.write_u64(v.origin);
          write_felts(h, v.values);
        } else if constexpr (std::is_same_v<T, FixedShape::Segments>) {
          h.write_u64(v.segments.size());
          for (const Segment& s : v.segments) {
            h.write_u64(s.stride);
            h.write_u64(s.count);
            h.write_u64(s.origin);
            write_felts(h, s.values);
          }
        }
        // LastRow and FirstRow have no payload.
      },
      shape.shape);
}

}  // namespace

// The buffer starts uninitialized, which is fine because only its first len_ bytes are ever read.
ProgramIdHasher::ProgramIdHasher() : buffer_(std::make_unique_for_overwrite<uint8_t[]>(CAPACITY)) {
  blake3_hasher_init(&hasher_);
}

// Flushes the staged bytes before taking the new ones, which keeps the stream in write order. With
// len_ at 65530, a write of 8 bytes sends 65530 bytes to the hasher and leaves the 8 new ones
// staged. How the stream is cut into updates does not affect a BLAKE3 digest.
void ProgramIdHasher::write_spilling(std::span<const uint8_t> bytes) {
  blake3_hasher_update(&hasher_, buffer_.get(), len_);
  len_ = 0;
  // Input larger than the whole buffer goes straight to the hasher, leaving the buffer empty.
  // Exactly CAPACITY bytes are still staged; they fill the buffer, and the next non-empty write
  // spills.
  if (bytes.size() > CAPACITY) {
    blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
    return;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  len_ = bytes.size();
}

// The tail still staged must be hashed before finalizing, or the last writes would be missing from
// the id. Clearing len_ keeps those bytes from being hashed twice if the hasher is used again.
ProgramId ProgramIdHasher::finish() {
  blake3_hasher_update(&hasher_, buffer_.get(), len_);
  len_ = 0;
  ProgramId out;
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

// The length keeps adjacent strings apart: "ab" then "c" would otherwise give the same bytes as
// "a" then "bc".
void write_len_prefixed(ProgramIdHasher& h, std::string_view bytes) {
  h.write_u64(bytes.size());
  h.write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Nodes are written in stored order and refer to each other by 32-bit index, so two ASTs that
// compute the same thing but number their nodes differently get different ids.
void encode_ast(ProgramIdHasher& h, const ConstraintAst& ast) {
  h.write_u64(ast.nodes.size());
  for (const AstNode& n : ast.nodes) {
    h.write_u8(static_cast<uint8_t>(n.kind()));
    if (const auto* c = n.as<AstNode::Column>()) {
      // The index is held wider than it is written. Without this check, 2^32 + 5 would be cut to 5
      // and encode like column 5.
      check(c->col_index <= UINT32_MAX, "AST column index above 32 bits");
      h.write_u32(static_cast<uint32_t>(c->col_index));
      h.write_u8(c->next_row ? 1 : 0);
    } else if (const auto* k = n.as<AstNode::Const>()) {
      h.write_felt(k->value);
    } else if (const auto* a = n.as<AstNode::Add>()) {
      h.write_u32(a->left);
      h.write_u32(a->right);
    } else if (const auto* m = n.as<AstNode::Mul>()) {
      h.write_u32(m->left);
      h.write_u32(m->right);
    } else if (const auto* s = n.as<AstNode::Scale>()) {
      h.write_felt(s->scalar);
      h.write_u32(s->child);
    } else {
      // Any kind not tested above is taken to be a Sum and dereferenced without a null test, so a
      // new node kind needs its own branch before this one.
      const auto& children = n.as<AstNode::Sum>()->children;
      h.write_u64(children.size());
      for (uint32_t c : children) h.write_u32(c);
    }
  }
  h.write_u64(ast.roots.size());
  for (uint32_t r : ast.roots) h.write_u32(r);
}

void encode_boundaries(ProgramIdHasher& h, std::span<const BoundaryConstraint> boundaries) {
  h.write_u64(boundaries.size());
  for (const BoundaryConstraint& b : boundaries) {
    h.write_u64(b.col_idx);
    h.write_u64(b.row_idx);
    // The kind byte is set by hand, 1 for a constant and 0 for a public input, the same numbers
    // absorb_boundary puts in the transcript.
    if (const auto* c = std::get_if<BoundaryTarget::Constant>(&b.target.target)) {
      h.write_u8(1);
      h.write_felt(c->value);
    } else {
      h.write_u8(0);
      h.write_u64(std::get<BoundaryTarget::PublicInput>(b.target.target).index);
    }
  }
}

void encode_bus_endpoints(ProgramIdHasher& h, std::span<const PermutationCheck> endpoints) {
  h.write_u64(endpoints.size());
  for (const PermutationCheck& pc : endpoints) {
    write_len_prefixed(h, pc.bus_id);
    h.write_u8(static_cast<uint8_t>(pc.spec.kind));
    h.write_u64(pc.spec.sources.size());
    for (const BusSource& s : pc.spec.sources) {
      encode_source(h, s.source);
      write_len_prefixed(h, s.challenge_label);
    }
    write_optional_u64(h, pc.spec.selector);
    write_optional_u64(h, pc.spec.recv_selector);
    // A waiver that is present but empty still differs from none, since its presence byte is 1 and
    // a zero length follows.
    h.write_u8(pc.spec.clock_waiver ? 1 : 0);
    if (pc.spec.clock_waiver) write_len_prefixed(h, *pc.spec.clock_waiver);
  }
}

void encode_fixed_columns(ProgramIdHasher& h, std::span<const FixedColumn> columns) {
  h.write_u64(columns.size());
  for (const FixedColumn& f : columns) {
    h.write_u64(f.col_idx);
    encode_shape(h, f.shape);
  }
}

// Hashes the planned entries rather than the expander's own fields, so two expanders that plan the
// same entries get the same encoding.
void encode_expander(ProgramIdHasher& h, const VirtualExpander& expander) {
  const std::vector<PlannedEntry> entries = expander.plan_entries();
  h.write_u64(entries.size());
  for (const PlannedEntry& e : entries) {
    h.write_u8(static_cast<uint8_t>(e.kind));
    switch (e.kind) {
      case PlannedKind::ExpandBits:
      case PlannedKind::PassThrough:
        h.write_u64(e.count);
        // A missing storage type is written as Bit, so the two cases encode alike.
        h.write_u8(static_cast<uint8_t>(e.storage.value_or(ColumnType::Bit)));
        break;
      case PlannedKind::ControlBits:
        h.write_u64(e.count);
        break;
      case PlannedKind::ReusePassThrough:
      case PlannedKind::ReuseExpandBits:
        // Reuse entries also write first, because they point back at chosen columns; the other
        // kinds take the next columns in order, so their count is enough.
        h.write_u64(e.first);
        h.write_u64(e.count);
        h.write_u8(static_cast<uint8_t>(e.storage.value_or(ColumnType::Bit)));
        break;
    }
  }
}

// Serves both chiplets and inline chiplets; compute_program_id tells the two lists apart by their
// place in the stream and their counts.
void encode_chiplet_program(ProgramIdHasher& h, const ChipletDef& def) {
  write_len_prefixed(h, def.name);
  write_layout(h, def.column_layout);
  encode_ast(h, def.constraint_ast);
  encode_boundaries(h, def.boundary_constraints);
  encode_bus_endpoints(h, def.permutation_checks);
  encode_fixed_columns(h, def.fixed_columns);
  write_optional_expander(h, def.virtual_expander);
}

// Both definition lists come from the arguments, not from the vectors inside program, so a caller
// must pass the same lists in the same order to get the same id.
ProgramId compute_program_id(const Program& program, std::span<const ChipletDef> chiplets,
                             std::span<const ChipletDef> inline_chiplets) {
  ProgramIdHasher h;
  // The tag goes in first and without a length, as it is a fixed string; it separates these
  // digests from other uses of BLAKE3.
  h.write(
      std::span(reinterpret_cast<const uint8_t*>(PROGRAM_ID_TAG.data()), PROGRAM_ID_TAG.size()));
  write_len_prefixed(h, program.name);
  write_layout(h, program.column_layout);
  encode_ast(h, program.constraint_ast);
  encode_boundaries(h, program.boundary_constraints);
  encode_bus_endpoints(h, program.permutation_checks);
  h.write_u64(chiplets.size());
  for (const ChipletDef& c : chiplets) encode_chiplet_program(h, c);
  // The main table puts its expander before its fixed columns, the reverse of
  // encode_chiplet_program. The order is part of the encoding, so the two sequences cannot be
  // merged into one helper without changing ids.
  write_optional_expander(h, program.virtual_expander);
  encode_fixed_columns(h, program.fixed_columns);
  h.write_u64(program.num_columns);
  h.write_u64(program.num_public_inputs);
  h.write_u64(inline_chiplets.size());
  for (const ChipletDef& c : inline_chiplets) encode_chiplet_program(h, c);
  h.write_u64(program.inline_chiplet_kernels.size());
  for (const InlineChipletKernel& k : program.inline_chiplet_kernels) {
    h.write_u64(k.chiplet_idx);
    h.write_u64(k.root_offset);
    h.write_u64(k.column_offset);
  }
  return h.finish();
}

}  // namespace zintra
