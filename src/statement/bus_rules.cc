/*
 * Checks bus endpoints and returns the first broken rule as a protocol error. The clock checks
 * look at one spec's sources, the selector and column checks compare column indices with a table's
 * fixed columns and width, and the id check compares endpoints with each other. No state is kept
 * between calls, but the checks complement one another: check_bus_clock_height passes specs
 * without a row-index clock and tolerates oversized ones, since check_bus_clock is what rejects
 * them.
 */
#include "statement/bus_rules.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

namespace zintra {
namespace {

ProverError bus_error(const char* message) { return ProverError::protocol("logup_bus", message); }

constexpr const char* LOOKUP_WAIVER =
    "lookup bus carries a clock_waiver; waivers only apply to Permutation kind, drop the "
    ".with_clock_waiver(...) call";

// The empty case comes first to get its own message, as it would also fail the length test. Length
// is counted in bytes, and the prefix includes the space after "see".
Status check_waiver_text(std::string_view w) {
  if (w.empty()) {
    return bus_error(
        "permutation bus has an empty clock_waiver; provide a non-empty reason citing the "
        "load-bearing AIR constraint");
  }
  if (w.size() < 32) {
    return bus_error(
        "permutation bus has an under-specified clock_waiver; the reason must be at least 32 "
        "chars and cite a file/line of the load-bearing AIR constraint");
  }
  if (w.substr(0, 4) != "see ") {
    return bus_error(
        "permutation bus clock_waiver lacks a 'see <path>' citation; waiver text must start "
        "with 'see ' followed by the file path of the load-bearing AIR constraint");
  }
  return {};
}

}  // namespace

// The loop tests the width of every row-index source and notes whether there is a clock; the
// outcome then depends on kind, clock and waiver. A lookup passes with or without a clock as long
// as it has no waiver.
Status check_bus_clock(const PermutationCheckSpec& spec) {
  bool has_clock = false;
  for (const BusSource& s : spec.sources) {
    const SourceKind& k = s.source;
    bool too_wide = false;
    if (auto* le = k.as<SourceKind::RowIndexLeBytes>()) {
      // A count of 0 is refused as well, since it would put no byte of the row index into the
      // tuple. Valid counts are 1 to 8, valid byte indices 0 to 7.
      too_wide = le->byte_count < 1 || le->byte_count > 8;
    } else if (auto* b = k.as<SourceKind::RowIndexByte>()) {
      too_wide = b->byte_index > 7;
    }
    if (too_wide) {
      return bus_error(
          "row-index clock wider than 8 bytes; the row-index MLE folds at most 8 and truncates "
          "the rest silently");
    }
    has_clock = has_clock || k.is_clock();
  }
  bool lookup = spec.kind == BusKind::Lookup;
  if (!spec.clock_waiver) {
    if (has_clock || lookup) return {};
    return bus_error(
        "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give "
        "a raw spec a RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the "
        "AIR constraint that forces per-row uniqueness");
  }
  // Tested before has_clock, so a lookup with both a clock and a waiver gets the lookup message.
  if (lookup) return bus_error(LOOKUP_WAIVER);
  if (has_clock) {
    return bus_error(
        "permutation bus carries both a clock source and a clock_waiver; pick one shape");
  }
  return check_waiver_text(*spec.clock_waiver);
}

// Gathers the row-index bytes the sources cover as a bit mask and compares it with the bytes the
// height needs. For num_vars 20, bytes is 27 / 8 = 3 and needed is 0b111: RowIndexLeBytes of 2
// gives only 0b011 and fails, and adding RowIndexByte 2 completes the mask.
Status check_bus_clock_height(const PermutationCheckSpec& spec, uint64_t num_vars) {
  if (spec.kind != BusKind::Permutation) return {};
  bool row_clock = false;
  uint32_t reached = 0;  // bit j: byte j of the row index enters the tuple
  for (const BusSource& s : spec.sources) {
    const SourceKind& k = s.source;
    // One EmitRank source settles the result, whatever row-index sources stand before or after it.
    if (k.as<SourceKind::EmitRank>()) return {};
    if (auto* le = k.as<SourceKind::RowIndexLeBytes>()) {
      row_clock = true;
      // The clamp keeps the shift at 8 or less; a count of 2 sets bits 0 and 1.
      reached |= (1u << std::min<uint64_t>(le->byte_count, 8)) - 1;
    } else if (auto* b = k.as<SourceKind::RowIndexByte>()) {
      row_clock = true;
      // Larger indices are skipped, because shifting by them could exceed the width of the mask.
      if (b->byte_index < 8) reached |= 1u << b->byte_index;
    }
  }
  // Clamping to 64 keeps the addition from wrapping and the result at 8 or less. With num_vars 0
  // there is a single row, needed is 0 and any clock passes.
  const uint64_t bytes = (std::min<uint64_t>(num_vars, 64) + 7) / 8;
  const uint32_t needed = (1u << bytes) - 1;
  if (!row_clock || (reached & needed) == needed) return {};
  return bus_error(
      "permutation bus row-index clock repeats within the table height; its RowIndexLeBytes and "
      "RowIndexByte sources must reach every byte of the row index below the height, else a "
      "tuple sent an even number of times cancels on the bus");
}

Status check_bus_clock_height(std::span<const PermutationCheck> endpoints, uint64_t num_vars) {
  for (const PermutationCheck& endpoint : endpoints)
    ZINTRA_TRY(check_bus_clock_height(endpoint.spec, num_vars));
  return {};
}

Status check_bus_selectors(std::span<const PermutationCheck> endpoints,
                           std::span<const FixedColumn> fixed_columns) {
  // The first fixed column of each col_idx decides.
  std::unordered_map<uint64_t, const FixedShape*> pins;
  // emplace leaves an existing key alone, which is what makes the first column win. The map points
  // into fixed_columns and lives only for this call.
  for (const FixedColumn& column : fixed_columns) pins.emplace(column.col_idx, &column.shape);
  auto check_pinned = [&](uint64_t col) -> Status {
    auto it = pins.find(col);
    if (it == pins.end()) {
      return bus_error(
          "bus selector or clock phase reads a witness column; every selector, recv_selector "
          "and PhaseColumn must be None or a member of the table's fixed_columns");
    }
    // Being listed in fixed_columns is not enough: a substituted shape has no committed column for
    // the bus to read.
    if (it->second->is_substituted()) {
      return bus_error(
          "bus selector or clock phase is pinned to a substituted shape; FirstRow/LastRow/Custom "
          "replace the committed column with a virtual poly the bus cannot read; pin with "
          "Cadence, Segments, Periodic, Sparse or Dense");
    }
    return {};
  };
  for (const PermutationCheck& endpoint : endpoints) {
    const PermutationCheckSpec& spec = endpoint.spec;
    if (spec.recv_selector && !spec.selector) {
      return bus_error("paired bus has recv_selector without send selector");
    }
    if (spec.selector) ZINTRA_TRY(check_pinned(*spec.selector));
    if (spec.recv_selector) ZINTRA_TRY(check_pinned(*spec.recv_selector));
    // Only phase columns must be pinned; plain Column and Columns sources may read witness
    // columns.
    for (const BusSource& s : spec.sources) {
      if (auto* phase = s.source.as<SourceKind::PhaseColumn>()) {
        ZINTRA_TRY(check_pinned(phase->col));
      }
    }
  }
  return {};
}

// Sources that read no table column, such as constants and row-index clocks, leave ok true, as
// does an empty Columns list. With width 8 the valid indices are 0 to 7.
Status check_bus_source_columns(const BusSource& source, uint64_t width) {
  bool ok = true;
  if (auto* c = source.source.as<SourceKind::Column>()) {
    ok = c->col < width;
  } else if (auto* p = source.source.as<SourceKind::PhaseColumn>()) {
    ok = p->col < width;
  } else if (auto* cs = source.source.as<SourceKind::Columns>()) {
    for (uint64_t col : cs->cols) ok = ok && col < width;
  }
  if (!ok) return ProverError::protocol("circuit", "bus source column out of range");
  return {};
}

Status check_bus_columns(std::span<const PermutationCheck> endpoints, uint64_t width) {
  for (const PermutationCheck& endpoint : endpoints) {
    const PermutationCheckSpec& spec = endpoint.spec;
    if ((spec.selector && *spec.selector >= width) ||
        (spec.recv_selector && *spec.recv_selector >= width)) {
      return bus_error("bus selector column out of range");
    }
    for (const BusSource& s : spec.sources) ZINTRA_TRY(check_bus_source_columns(s, width));
  }
  return {};
}

// Runs in two passes, so a bad byte in any endpoint is reported before a mixed kind. The pointers
// must not be null, and the map keys are views of the endpoints' own bus_id strings.
Status check_bus_ids(std::span<const PermutationCheck* const> endpoints) {
  struct Kinds {
    bool permutation = false;
    bool lookup = false;
  };
  std::map<std::string_view, Kinds> groups;
  for (const PermutationCheck* endpoint : endpoints) {
    for (char ch : endpoint->bus_id) {
      // Without the cast, a byte above 0x7F could be negative where char is signed; 0xC3 is
      // compared as 195.
      auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x21 || byte > 0x7E) {
        return bus_error(
            "bus_id has a non-graphic byte; bus ids must be graphic ASCII (0x21..=0x7E). A "
            "space, zero-width, or homoglyph byte forges a visually identical second bus that "
            "balances on its own");
      }
    }
    // Each endpoint sets the flag of its own kind, so an id used by both kinds ends with both
    // flags set, in whatever order the endpoints come.
    Kinds& k = groups[endpoint->bus_id];
    (endpoint->spec.kind == BusKind::Permutation ? k.permutation : k.lookup) = true;
  }
  for (const auto& [id, k] : groups) {
    if (k.permutation && k.lookup) {
      return bus_error(
          "bus_id has mixed BusKind across endpoints; all endpoints must agree on Permutation or "
          "Lookup");
    }
  }
  return {};
}

// Does not judge the reason; check_bus_clock does that when the spec is checked. The caller's own
// spec changes only if it was moved in.
PermutationCheckSpec with_clock_waiver(PermutationCheckSpec spec, std::string_view reason) {
  spec.clock_waiver = std::string(reason);
  return spec;
}

}  // namespace zintra
