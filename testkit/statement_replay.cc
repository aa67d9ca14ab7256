/*
 * Recomputes transcript challenges by absorbing the records in a fixed order into a BLAKE3 hash.
 * replay_statement starts the transcript and returns it; replay_bus_challenges must then be given
 * that same transcript, since its challenges depend on what was absorbed before. Labels, sizes and
 * values all enter the hash, so a changed order, label or width changes the challenges that
 * follow. Mismatched chiplet counts and plans that do not build are caught with check rather than
 * reported to the caller.
 */
#include "testkit/statement_replay.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/abort.h"
#include "core/little_endian.h"
#include "field/basis.h"
#include "statement/program_id.h"
#include "statement/ring_switch_plan.h"

namespace zintra::test {
namespace {

uint64_t row_bytes(const Result<RingSwitchPlan>& plan) {
  check(plan.ok(), "replay_statement: the statement's ring-switch plans do not build");
  return plan.value().row_bytes();
}

uint64_t chiplet_row_bytes(const ChipletDef& def, bool zero_knowledge) {
  // entries stays empty without a virtual expander, and the plan is then built from a null pointer
  // in place of the entry list.
  std::optional<std::vector<PlannedEntry>> entries;
  if (def.virtual_expander) entries = def.virtual_expander->plan_entries();
  return row_bytes(RingSwitchPlan::build(def.column_layout, entries ? &*entries : nullptr,
                                         zero_knowledge ? 1 : 0, def.permutation_checks.size()));
}

std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void boundary(ReplayTranscript& t, const BoundaryConstraint& b) {
  t.u64("chiplet_bnd_col", b.col_idx);
  t.u64("chiplet_bnd_row", b.row_idx);
  // The kind comes before the target, 1 for a constant and 0 for a public input, so a constant and
  // an index cannot be taken for each other. For a public input the index is absorbed here, its
  // value having gone in with the instance's inputs.
  if (const auto* c = std::get_if<BoundaryTarget::Constant>(&b.target.target)) {
    t.u64("chiplet_bnd_kind", 1);
    t.element("chiplet_bnd_const", c->value);
  } else {
    t.u64("chiplet_bnd_kind", 0);
    t.u64("chiplet_bnd_pub", std::get<BoundaryTarget::PublicInput>(b.target.target).index);
  }
}

void lookup_heights(std::span<const PermutationCheck> checks, uint64_t height,
                    std::map<std::string, uint64_t>& n_max) {
  // A bus may have endpoints in several tables; the tallest height wins. A bus not met before
  // starts at 0, and other kinds of bus add no entry.
  for (const PermutationCheck& pc : checks)
    if (pc.spec.kind == BusKind::Lookup) n_max[pc.bus_id] = std::max(n_max[pc.bus_id], height);
}

}  // namespace

ReplayTranscript::ReplayTranscript() { blake3_hasher_init(&hasher_); }

void ReplayTranscript::raw(std::span<const uint8_t> d) {
  blake3_hasher_update(&hasher_, d.data(), d.size());
}

void ReplayTranscript::raw(std::string_view d) { raw(text_bytes(d)); }

void ReplayTranscript::u64(std::string_view label, uint64_t v) {
  raw(label);
  uint8_t le[8];
  store_le(le, v);
  raw(le);
}

void ReplayTranscript::bytes(std::string_view label, std::span<const uint8_t> d) {
  // The length goes in under the label, ahead of the content, so that two neighbouring fields
  // cannot trade bytes and hash the same.
  u64(label, d.size());
  raw(d);
}

void ReplayTranscript::element(std::string_view label, B128 e) {
  raw(label);
  uint8_t b[16];
  store_le(b, e.lo);
  store_le(b + 8, e.hi);
  raw(b);
}

std::array<uint8_t, 16> ReplayTranscript::squeeze(std::string_view label) {
  raw(label);
  blake3_hasher copy = hasher_;
  uint8_t out[32];
  blake3_hasher_finalize(&copy, out, sizeof out);
  // Feeding back the full 32 bytes makes the next squeeze differ even under the same label,
  // although the caller gets just 16 of them.
  raw(out);
  std::array<uint8_t, 16> first;
  std::memcpy(first.data(), out, 16);
  return first;
}

B128 ReplayTranscript::challenge(std::string_view label) {
  const std::array<uint8_t, 16> s = squeeze(label);
  // The first 8 bytes are the low word, the same layout that element absorbs.
  return to_internal(B128(load_le<uint64_t>(s.data()), load_le<uint64_t>(s.data() + 8)));
}

ReplayTranscript replay_statement(std::string_view label, const Program& program,
                                  const Instance& instance, std::span<const uint64_t> chiplet_rows,
                                  const Config& config) {
  ReplayTranscript t;
  t.raw("zintra-transcript-v1");
  t.raw(label);

  const ProgramId id = compute_program_id(program, program.chiplet_defs, program.inline_chiplets);
  t.bytes("program_id", id);
  t.u64("num_columns", program.num_columns);
  t.u64("num_rows", instance.num_rows);
  t.u64("ldt_support_size", config.ldt_support_size);
  t.u64("zero_knowledge", config.zero_knowledge ? 1 : 0);
  t.u64("num_queries", config.num_queries);
  t.u64("outer_queries", config.outer_queries);
  t.u64("main_row_bytes", row_bytes(RingSwitchPlan::for_table(
                              program, program.permutation_checks.size(), config.zero_knowledge)));
  for (B128 x : instance.public_inputs) t.element("public_input", x);
  for (const BoundaryConstraint& b : program.boundary_constraints) boundary(t, b);

  // Checked before the loop, which indexes both lists with the same i.
  check(chiplet_rows.size() == program.chiplet_defs.size(),
        "replay_statement: one height per chiplet table");
  for (size_t i = 0; i < chiplet_rows.size(); ++i) {
    const ChipletDef& def = program.chiplet_defs[i];
    t.bytes("chiplet_name", text_bytes(def.name));
    t.u64("chiplet_num_rows", chiplet_rows[i]);
    t.u64("chiplet_num_cols", def.num_columns);
    t.u64("chiplet_row_bytes", chiplet_row_bytes(def, config.zero_knowledge));
    for (const BoundaryConstraint& b : def.boundary_constraints) boundary(t, b);
  }
  return t;
}

BusReplay replay_bus_challenges(ReplayTranscript& t, const Program& program,
                                const Instance& instance, std::span<const uint64_t> chiplet_rows,
                                const Digest& trace_root, const std::optional<Digest>& pad_root) {
  BusReplay r;
  t.bytes("trace_root", trace_root);
  if (pad_root) t.bytes("pad_root", *pad_root);
  // Drawn after the roots, so both values depend on the committed trace. gamma is absorbed before
  // beta is drawn, which makes the order matter.
  r.bus_gamma = t.challenge("bus_gamma");
  r.bus_beta = t.challenge("bus_beta");

  check(chiplet_rows.size() == program.chiplet_defs.size(),
        "replay_bus_challenges: one height per chiplet table");
  // The map is sorted by bus id, so the records below follow that order and not the order in which
  // tables name their buses.
  std::map<std::string, uint64_t> n_max;
  lookup_heights(program.permutation_checks, instance.num_rows, n_max);
  for (size_t i = 0; i < chiplet_rows.size(); ++i)
    lookup_heights(program.chiplet_defs[i].permutation_checks, chiplet_rows[i], n_max);
  t.u64("lookup_bus_count", n_max.size());
  for (const auto& [bus, height] : n_max) {
    t.bytes("lookup_bus_id", text_bytes(bus));
    t.u64("lookup_bus_n_max", height);
  }
  // A second pass, so that the count and heights of all lookup buses are absorbed before the first
  // point is drawn.
  for (const auto& [bus, height] : n_max) {
    t.bytes("lookup_bus_id", text_bytes(bus));
    std::vector<B128>& point = r.r_bus[bus];
    // One coordinate per halving: a height of 16 draws 4. A height of 1 draws none, but the bus
    // still gets an entry with an empty point.
    for (uint64_t k = height; k > 1; k >>= 1) point.push_back(t.challenge("r_bus"));
  }
  return r;
}

}  // namespace zintra::test
