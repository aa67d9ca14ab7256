// The exact count of a permutation bus that rests on a clock waiver. LogUp over a binary field
// sees each tuple modulo 2: two equal terms cancel, so a tuple sent twice balances a tuple
// received twice. A clock makes an endpoint's tuples differ from row to row; a waiver says a
// constraint of the statement does instead, and nothing in the proof checks it. So the prover
// counts such a bus exactly before it hands out a proof.
//
// Each row of an endpoint adds its LogUp term h = s / (gamma + key) to one part of the bus:
// the endpoint's, or for a paired endpoint its selector's part where the selector is non-zero
// and its recv_selector's part elsewhere; a row whose term is zero occurs nowhere. With
// selectors of 0 and 1 a term stands for its tuple. The bus holds when the occurrences of every
// term pair up across parts: an even number of them, and no part holding more than half. With
// two parts, a sender and a receiver, that is the same count on both.
//
// Constant time while the bus holds: with two parts, each part's terms are multiplied together
// (the products agree exactly when the counts do); with more, the occurrences are sorted by a
// fixed network of masked compare-and-swaps and counted with masks. No branch and no address
// depends on the witness but the verdict; only a failure is named by a scan that branches on the
// rows.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/cancel.h"
#include "core/result.h"
#include "logup/h_tables.h"
#include "prover/bus_scan.h"

namespace zintra {

// Whether bus `bus_id` is a permutation bus with an endpoint that carries a clock waiver.
bool bus_rests_on_waiver(std::span<const LogUpTable> tables, std::string_view bus_id);

// The first row (tables in pool order, endpoints in statement order, rows ascending) whose term
// does not pair up on bus `bus_id`, or none. `tables` and `preps` in pool order, one entry per
// table, the preps holding the h columns the LogUp phase made; a paired endpoint's selector is
// read again from its table's sources (its error passes through, though it passed once).
// `cancel` is polled before each endpoint and in every chunk of the count: once seen set, the
// count ends with the cancellation error.
Result<std::optional<BusFailure>> first_unpaired_row(
    std::span<const LogUpTable> tables, std::span<const std::optional<LogUpPrep>> preps,
    std::string_view bus_id, CancelFlag cancel);

}  // namespace zintra
