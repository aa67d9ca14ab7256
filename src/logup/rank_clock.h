// Generated bus columns: rank clocks of ordered buses and row-index columns.
//
// A rank clock gives the i-th emission of an endpoint the value g^(start + i), g the generator
// of the subgroup of prime order p = RANK_LABEL_PERIOD of GF(2^128)^*, so labels that differ by
// a multiple of p read the same. A clock column with coefficient c holds c g^label at every
// emitted row (summed when a row is emitted twice) and 0 elsewhere. Row-index columns read the
// row index x as canonical coordinates (bit i of x is canonical basis element i), cut to the
// low bytes (RowIndexLeBytes) or to one byte (RowIndexByte), in the internal basis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/result.h"
#include "field/b128.h"
#include "statement/bus.h"
#include "statement/ordered_bus.h"

namespace zintra {

// g as a canonical value; RANK_CLOCK_GENERATOR is its internal image.
inline constexpr B128 RANK_CLOCK_GENERATOR_CANONICAL{0xC3A64356FB127046ull, 0xF90AC8AAF4E3EF21ull};
inline constexpr B128 RANK_CLOCK_GENERATOR{0xD67673EA050D9682ull, 0x9EFD9471498053B7ull};
// p < 2^46: the squares g^(2^i), i < 46, reach every exponent below p.
inline constexpr size_t RANK_CLOCK_SQUARE_COUNT = 46;

// g^(2^i) for i < 46, built once.
const std::array<B128, RANK_CLOCK_SQUARE_COUNT>& rank_clock_squares();
// g^(label mod p).
B128 rank_clock_power(uint64_t label);

// Adds coefficient * clock into `column` at every emitted row. A column length other than
// 2^plan.num_vars is ("emit_rank", "clock buffer length differs from the table height"); an
// emitted row past the column aborts.
Status build_rank_clock(const EmitRankPlan& plan, std::span<B128> column, B128 coefficient);

// The multilinear extension of the plan's clock column (coefficient 1) at `point`, which must
// have plan.num_vars coordinates, else ("emit_rank", "evaluation point length differs from the
// table's num_vars"). Patterns are summed from two folded eq tables of `stride` entries each,
// without visiting their rows.
Result<B128> evaluate_rank_clock(const EmitRankPlan& plan, std::span<const B128> point);

// Row-index values of row x: x mod 2^(8w) (all of x for w >= 8), and byte b of x (0 for b > 7).
B128 row_index_value(uint64_t row, uint64_t byte_count);
B128 row_index_byte_value(uint64_t row, uint64_t byte_index);

// Fill a zeroed column with those values (rows whose value is 0 are not written).
// With `cancel`, polled before each chunk of rows: once it stops one, the column is incomplete.
void fill_row_index_column(std::span<B128> column, uint64_t byte_count,
                           CancelPoints* cancel = nullptr);
void fill_row_index_column_in_basis(std::span<B128> column, uint64_t byte_index,
                                    CancelPoints* cancel = nullptr);

// Their multilinear extensions at `point`: sum over i < min(n, 8 min(w, 8)) of e_i r_i, and
// sum over i < 8 with 8b + i < n of e_i r_(8b+i), e_i the internal image of canonical basis
// element i.
B128 row_index_value_at(std::span<const B128> point, uint64_t byte_count);
B128 row_index_byte_value_at(std::span<const B128> point, uint64_t byte_index);

// One generated column per RowIndexLeBytes, RowIndexByte and EmitRank source of the endpoints,
// endpoint by endpoint in source order, each of `rows` values. An EmitRank source of endpoint i
// needs plans[i]: ("emit_rank", "ordered bus spec has no rank clock") otherwise. `cancel` is
// polled before each column (the cancellation error).
Result<std::vector<std::vector<B128>>> build_bus_clock_columns(
    std::span<const PermutationCheck> endpoints, std::span<const std::optional<EmitRankPlan>> plans,
    uint64_t rows, CancelFlag cancel = {});

// The error of an EmitRank source without a plan.
ProverError missing_rank_clock();
// The plan of endpoint i, or the missing_rank_clock error.
Result<const EmitRankPlan*> rank_plan_of(std::span<const std::optional<EmitRankPlan>> plans,
                                         size_t endpoint);

}  // namespace zintra
