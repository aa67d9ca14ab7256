// Test-side bundle writer: a description of every bundle table with each field optional, and
// a writer that puts exactly the present fields into a FlatBuffer. The defaults describe the
// smallest bundle that decodes (version 7, a name, an empty constraint AST, one row, an empty
// main trace, an empty config); tests knock fields out or add them one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "field/b128.h"

namespace zintra::test {

template <class T>
using Opt = std::optional<T>;
using Bytes = std::vector<uint8_t>;
using Felts = std::vector<B128>;

struct SourceRefDesc {
  Opt<uint8_t> kind;
  Opt<uint32_t> column_index;
  Opt<std::vector<uint32_t>> column_indices;
  Opt<uint32_t> byte_index;
  Opt<B128> constant_value;
  Opt<uint8_t> side;
};

struct BusSourceDesc {
  Opt<SourceRefDesc> source = SourceRefDesc{};
  Opt<std::string> challenge_label;
};

struct PermutationCheckSpecDesc {
  Opt<uint8_t> kind;
  Opt<std::vector<BusSourceDesc>> sources = std::vector<BusSourceDesc>{};
  Opt<uint32_t> selector;
  Opt<uint8_t> has_selector;
  Opt<std::string> clock_waiver_reason;
  Opt<uint32_t> recv_selector;
  Opt<uint8_t> has_recv_selector;
};

struct PermutationCheckDesc {
  Opt<std::string> bus_id = std::string("bus");
  Opt<PermutationCheckSpecDesc> spec = PermutationCheckSpecDesc{};
};

struct SegmentDesc {
  Opt<uint64_t> stride;
  Opt<uint64_t> count;
  Opt<uint64_t> origin;
  Opt<Felts> values = Felts{};
};

struct FixedColumnDesc {
  Opt<uint32_t> col_idx;
  Opt<uint8_t> kind;
  Opt<Bytes> custom_bits;
  Opt<uint32_t> period;
  Opt<Felts> values;
  Opt<std::vector<uint64_t>> sparse_rows;
  Opt<Felts> sparse_values;
  Opt<uint64_t> stride;
  Opt<uint64_t> count;
  Opt<uint64_t> origin;
  Opt<std::vector<SegmentDesc>> segments;
};

struct InlineChipletKernelDesc {
  Opt<uint32_t> chiplet_idx;
  Opt<uint32_t> root_offset;
  Opt<uint32_t> column_offset;
};

struct BoundaryConstraintDesc {
  Opt<uint32_t> col_idx;
  Opt<uint64_t> row_idx;
  Opt<uint8_t> kind;
  Opt<uint32_t> public_input_idx;
  Opt<B128> constant_value;
};

struct AstNodeDesc {
  Opt<uint8_t> tag;
  Opt<uint32_t> col_index;
  Opt<uint8_t> next_row;
  Opt<B128> const_value;
  Opt<uint32_t> left;
  Opt<uint32_t> right;
  Opt<std::vector<uint32_t>> sum_children;
  Opt<B128> scalar;
};

struct ConstraintAstDesc {
  Opt<std::vector<AstNodeDesc>> nodes = std::vector<AstNodeDesc>{};
  Opt<std::vector<uint32_t>> roots = std::vector<uint32_t>{};
  Opt<std::vector<std::string>> labels;
};

struct ExpanderEntryDesc {
  Opt<uint8_t> kind;
  Opt<uint32_t> count;
  Opt<uint8_t> storage;
  Opt<uint32_t> phy_col_start;
};

struct VirtualExpanderDesc {
  Opt<std::vector<ExpanderEntryDesc>> entries = std::vector<ExpanderEntryDesc>{};
};

struct ChipletDefDesc {
  Opt<std::string> name = std::string("chiplet");
  Opt<uint32_t> num_columns;
  Opt<Bytes> column_layout;
  Opt<Bytes> virtual_column_layout;
  Opt<VirtualExpanderDesc> virtual_expander;
  Opt<ConstraintAstDesc> constraint_ast = ConstraintAstDesc{};
  Opt<std::vector<BoundaryConstraintDesc>> boundary_constraints;
  Opt<std::vector<FixedColumnDesc>> fixed_columns;
  Opt<std::vector<PermutationCheckDesc>> permutation_checks;
  Opt<std::vector<ChipletDefDesc>> inline_chiplets;
  Opt<std::vector<InlineChipletKernelDesc>> inline_chiplet_kernels;
};

struct ConfigDesc {
  Opt<uint32_t> num_queries;
  Opt<uint32_t> ldt_support_size;
  Opt<uint32_t> min_security_bits;
  Opt<uint32_t> outer_queries;
  Opt<uint8_t> zero_knowledge;
};

struct TraceColumnDesc {
  Opt<uint8_t> col_type;
  Opt<Bytes> data = Bytes{};
};

struct TraceDesc {
  Opt<std::vector<TraceColumnDesc>> columns = std::vector<TraceColumnDesc>{};
  Opt<uint64_t> num_rows = uint64_t{1};
};

struct BundleDesc {
  Opt<uint32_t> version = uint32_t{7};
  Opt<std::string> name = std::string("test");
  Opt<uint32_t> num_columns;
  Opt<uint32_t> num_public_inputs;
  Opt<Bytes> column_layout;
  Opt<Bytes> virtual_column_layout;
  Opt<VirtualExpanderDesc> virtual_expander;
  Opt<ConstraintAstDesc> constraint_ast = ConstraintAstDesc{};
  Opt<std::vector<BoundaryConstraintDesc>> boundary_constraints;
  Opt<std::vector<FixedColumnDesc>> fixed_columns;
  Opt<std::vector<PermutationCheckDesc>> permutation_checks;
  Opt<std::vector<ChipletDefDesc>> chiplet_defs;
  Opt<std::vector<ChipletDefDesc>> inline_chiplets;
  Opt<std::vector<InlineChipletKernelDesc>> inline_chiplet_kernels;
  Opt<uint64_t> num_rows = uint64_t{1};
  Opt<Felts> public_inputs;
  Opt<TraceDesc> main_trace = TraceDesc{};
  Opt<std::vector<TraceDesc>> chiplet_traces;
  Opt<ConfigDesc> config = ConfigDesc{};
  // Fields the schema does not name: (vtable slot, 32-bit value), written after the others.
  std::vector<std::pair<uint16_t, uint32_t>> extra_fields;
};

// The bundle's bytes, exactly the present fields written (scalars too when they equal the
// schema default). The vector's storage is 8-byte aligned.
Bytes build_bundle(const BundleDesc& desc);

// The 16 stored bytes of an element: low word first, little-endian.
Bytes felt_bytes(B128 v);

// Constraint AST nodes by kind (tags 0 to 5): a column on the current row or the next, a
// constant, Add and Mul of two earlier nodes, the Sum of several, and a Scale by a constant.
AstNodeDesc ast_column(uint32_t index, bool next_row = false);
AstNodeDesc ast_const(B128 value);
AstNodeDesc ast_add(uint32_t left, uint32_t right);
AstNodeDesc ast_mul(uint32_t left, uint32_t right);
AstNodeDesc ast_sum(std::vector<uint32_t> children);
AstNodeDesc ast_scale(B128 scalar, uint32_t child);

// A trace column of `rows` elements of `col_type`, element i holding the low bytes of
// (seed + i) (a Bit column holds (seed + i) & 1).
TraceColumnDesc counting_column(uint8_t col_type, uint64_t rows, uint64_t seed = 0);

// A small bundle that passes every rule of decoding and exercises most record kinds: a main
// table of a B32 column and a Bit column with one constraint, a Lookup endpoint, a boundary
// constraint, a fixed column, one chiplet definition with its trace, public inputs, a virtual
// expander and a config. `rows` is the main trace height (a power of two).
BundleDesc rich_bundle(uint64_t rows = 8);
// rich_bundle with traces that satisfy it, so that it proves: column 1 holds the LastRow
// pattern and the chiplet trace has the main table's height, looking column 0 up row by row
// (rich_bundle's own traces break its boundary, fixed column and lookup).
BundleDesc satisfied_rich_bundle(uint64_t rows = 8);

}  // namespace zintra::test
