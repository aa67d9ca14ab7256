/*
 * Checks a proof from its bytes to a verdict string, "ok" or the first failed check. parse_proof
 * turns the buffer into a Proof and settles which sections and how many records it has;
 * verify_parsed relies on that when it indexes and dereferences them. verify_parsed plans the
 * tables, then replays the phases on one transcript: bus challenges, table zerochecks, batched
 * evaluation, query positions, openings, tensor row and, with zero knowledge, the outer statement.
 * Challenges depend on what was absorbed before them, so that order must stay. Most per-table
 * lists run in pool order, the main table last at index n.
 */
#include "testkit/verifier.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "core/abort.h"
#include "core/little_endian.h"
#include "driver/proof_writer.h"
#include "field/basis.h"
#include "field/column_type.h"
#include "pcs/code_params.h"
#include "schemas/proof_generated.h"
#include "statement/bus_rules.h"
#include "statement/ordered_bus.h"
#include "statement/pool_plan.h"
#include "statement/ring_switch_plan.h"
#include "statement/table_shape.h"
#include "testkit/eval_replay.h"
#include "testkit/logup_replay.h"
#include "testkit/pool_opening.h"
#include "testkit/statement_replay.h"
#include "testkit/table_replay.h"
#include "testkit/tensor_row_check.h"
#include "testkit/zk_verifier.h"

namespace zintra::test {
namespace {

namespace fp = fbs::proof;

constexpr uint32_t PROOF_VERSION = 7;
// Handed to the pool planning and to both security checks, so the three work from the same field
// size.
constexpr uint64_t FIELD_BITS = 128;

// ---- reading the buffer ----

using Felts = flatbuffers::Vector<const fp::Felt16*>;
using Bytes = flatbuffers::Vector<uint8_t>;

// A null pointer reads as zero, as a missing vector below reads as empty. The byte comparison that
// ends parse_proof decides whether such a buffer is accepted.
B128 felt(const fp::Felt16* f) { return f == nullptr ? B128() : B128(f->lo(), f->hi()); }

std::vector<B128> felts(const Felts* v) {
  std::vector<B128> out;
  if (v != nullptr)
    for (const fp::Felt16* f : *v) out.push_back(felt(f));
  return out;
}

// False for a missing vector as well as for a wrong length, so a caller with an optional root
// tests for null first.
bool digest(const Bytes* v, Digest& out) {
  if (v == nullptr || v->size() != out.size()) return false;
  std::memcpy(out.data(), v->data(), out.size());
  return true;
}

SumcheckRecord sumcheck(const fp::SumcheckRecord* r) {
  SumcheckRecord out;
  // A missing record yields no rounds and a zero final value; round counts are checked later, when
  // the record is replayed.
  if (r == nullptr) return out;
  out.final_value = felt(r->final_val());
  if (r->round_polys() != nullptr)
    for (const fp::RoundPoly* p : *r->round_polys())
      out.round_polys.push_back(felts(p == nullptr ? nullptr : p->coeffs()));
  return out;
}

// Keeps the buffer's order; an entry without a bus id gets an empty name.
std::vector<NamedValue> named(const flatbuffers::Vector<flatbuffers::Offset<fp::NamedValue>>* v) {
  std::vector<NamedValue> out;
  if (v != nullptr)
    for (const fp::NamedValue* n : *v)
      out.push_back(
          {n->bus_id() == nullptr ? std::string() : n->bus_id()->str(), felt(n->value())});
  return out;
}

ClaimLists claims(const fp::ClaimLists* c) {
  if (c == nullptr) return {};
  return {named(c->h_evals()), named(c->logup_claims())};
}

ValueLists values(const fp::ValueLists* v) {
  if (v == nullptr) return {};
  return {felts(v->values0()), felts(v->values1())};
}

// Sibling digests, 32 bytes each.
bool siblings(const Bytes* v, std::vector<Digest>& out) {
  // An absent vector counts as no siblings and is accepted, leaving out untouched.
  if (v == nullptr) return true;
  if (v->size() % 32 != 0) return false;
  out.resize(v->size() / 32);
  if (!out.empty()) std::memcpy(out.data(), v->data(), v->size());
  return true;
}

// Rows as 32-bit little-endian lengths and their bytes, siblings 32 bytes each.
bool opening(const fp::RowOpening* o, RowOpening& out) {
  // An absent opening reads as one without rows or siblings, whereas oracle_opening refuses it.
  if (o == nullptr) return true;
  if (o->rows() != nullptr) {
    const uint8_t* p = o->rows()->data();
    uint64_t left = o->rows()->size();
    // Each pass takes one length and its row: the bytes 02 00 00 00 aa bb give a single row of two
    // bytes. Only an exact fit ends the loop normally, as a cut length or an overlong row returns
    // false.
    while (left > 0) {
      if (left < 4) return false;
      const uint64_t len = load_le<uint32_t>(p);
      p += 4;
      left -= 4;
      // Compared with the bytes left before p moves, so a huge length cannot carry the pointer
      // past the buffer.
      if (len > left) return false;
      out.rows.emplace_back(p, p + len);
      p += len;
      left -= len;
    }
  }
  return siblings(o->siblings(), out.siblings);
}

bool oracle_opening(const fp::OracleOpening* o, OracleOpening& out) {
  if (o == nullptr) return false;
  if (o->indices() != nullptr) out.indices.assign(o->indices()->begin(), o->indices()->end());
  out.cells = felts(o->cells());
  return siblings(o->siblings(), out.siblings);
}

// True when the main table or some chiplet has an endpoint; parse_proof then requires the h root
// and h opening.
bool any_endpoint(const Program& program) {
  if (!program.permutation_checks.empty()) return true;
  for (const ChipletDef& def : program.chiplet_defs)
    if (!def.permutation_checks.empty()) return true;
  return false;
}

// ---- what the statement plans ----

struct Plan {
  std::vector<uint64_t> num_vars;                               // pool order
  // Main table at index 0 and chiplet i at i + 1, unlike the other per-table lists here;
  // verify_parsed shifts its index to match.
  std::vector<std::vector<std::optional<EmitRankPlan>>> ranks;  // ordered-bus order
  PoolPlan pool;
  std::vector<uint64_t> degrees;   // pool order
  std::vector<MaskingSite> sites;  // pool order
  // Query positions are reduced modulo this length, and both pool openings are checked against it.
  uint64_t codeword_len = 0;
};

// Fills p step by step and returns "ok" or a message; after a failure p may be partly filled.
// heights must hold one entry per chiplet, which parse_proof has ensured, because num_vars is
// indexed by chiplet number with the main table at n.
std::string plan_tables(const Program& program, const Instance& instance, const Config& config,
                        std::span<const uint64_t> heights, Plan& p) {
  const size_t n = program.chiplet_defs.size();
  if (instance.public_inputs.size() != program.num_public_inputs)
    return "planning: public input count";
  for (const uint64_t h : heights) {
    // A zero height fails here too, having no bit set; a height of 8 gives 3 variables.
    if (!std::has_single_bit(h)) return "planning: chiplet height not a power of two";
    p.num_vars.push_back(static_cast<uint64_t>(std::countr_zero(h)));
  }
  if (!std::has_single_bit(instance.num_rows)) return "planning: main height";
  p.num_vars.push_back(static_cast<uint64_t>(std::countr_zero(instance.num_rows)));

  // The main table leads this list, although its variable count sits at the end of num_vars.
  std::vector<OrderedBusTable> ordered;
  ordered.push_back(
      {OrderedTableKind::Main, p.num_vars[n], program.permutation_checks, program.fixed_columns});
  for (size_t i = 0; i < n; ++i)
    ordered.push_back({OrderedTableKind::ChipletKnownHeight, p.num_vars[i],
                       program.chiplet_defs[i].permutation_checks,
                       program.chiplet_defs[i].fixed_columns});
  Result<std::vector<std::vector<std::optional<EmitRankPlan>>>> ranks = plan_emit_ranks(ordered);
  if (!ranks.ok()) return "planning: " + ranks.error().message();
  p.ranks = std::move(ranks).value();
  for (const OrderedBusTable& table : ordered)
    if (const Status s = check_bus_clock_height(table.endpoints, table.num_vars); !s.ok())
      return "planning: " + s.error().message();

  // Completed before the pool inputs are made, since those hold pointers into this vector and a
  // further push_back could move its elements.
  std::vector<RingSwitchPlan> plans;
  for (const ChipletDef& def : program.chiplet_defs) {
    // Stays empty for a chiplet without a virtual expander, and the builder then gets a null
    // pointer.
    std::optional<std::vector<PlannedEntry>> entries;
    if (def.virtual_expander) entries = def.virtual_expander->plan_entries();
    // With zero knowledge every table carries one blind column.
    Result<RingSwitchPlan> plan =
        RingSwitchPlan::build(def.column_layout, entries ? &*entries : nullptr,
                              config.zero_knowledge ? 1 : 0, def.permutation_checks.size());
    if (!plan.ok()) return "planning: " + plan.error().message();
    plans.push_back(std::move(plan).value());
  }
  Result<RingSwitchPlan> main =
      RingSwitchPlan::for_table(program, program.permutation_checks.size(), config.zero_knowledge);
  if (!main.ok()) return "planning: " + main.error().message();
  plans.push_back(std::move(main).value());

  std::vector<PoolTable> inputs;
  // Counts one entry per endpoint and row: 3 endpoints on 2^10 rows add 3072. A height may have up
  // to 63 variables, so the shifted counts and their sum could overflow 64 bits.
  unsigned __int128 entries = 0;
  for (size_t t = 0; t <= n; ++t) {
    inputs.push_back({&plans[t], p.num_vars[t]});
    const size_t endpoints = t < n ? program.chiplet_defs[t].permutation_checks.size()
                                   : program.permutation_checks.size();
    entries += static_cast<unsigned __int128>(endpoints) << p.num_vars[t];
  }
  p.pool = plan_pool(inputs, FIELD_BITS, config);
  const CodeParams params = config.code_params();
  // Needs the pool's grid shape, so it can only follow plan_pool; the field check after it uses
  // the entry total summed above.
  if (const Status s = check_ldt_security(params, FIELD_BITS, p.pool.grid_shape()); !s.ok())
    return "planning: " + s.error().message();
  if (const Status s = check_field_security(params, FIELD_BITS, entries); !s.ok())
    return "planning: " + s.error().message();

  // Runs in pool order so that degrees[t] and sites[t] line up with layouts[t].
  for (size_t t = 0; t <= n; ++t) {
    // Called on the spot: the main table's shape is made from the whole program, a chiplet's from
    // its own definition.
    Result<TableShape> shape = [&] {
      if (t == n)
        return TableShape::create(program, {&program.constraint_ast, program.permutation_checks,
                                            program.fixed_columns, program.boundary_constraints});
      const ChipletDef& def = program.chiplet_defs[t];
      return TableShape::create(def, {&def.constraint_ast, def.permutation_checks,
                                      def.fixed_columns, def.boundary_constraints});
    }();
    if (!shape.ok()) return "planning: " + shape.error().message();
    p.degrees.push_back(shape.value().degree);
    p.sites.push_back(MaskingSite::create(shape.value(), p.pool.layouts[t]));
  }
  p.codeword_len = codeword_length(params, uint64_t{1} << p.pool.num_vars).codeword_len;
  return "ok";
}

std::vector<PoolTableShape> trace_shapes(const PoolPlan& pool) {
  std::vector<PoolTableShape> out;
  for (const SlotLayout& l : pool.layouts) {
    // A slot taller than the pool's base is split into segments: 12 slot variables over 10 pool
    // variables give 4. tensor_row_sides cuts the same rows by the same count, so the two must
    // agree.
    PoolTableShape s{uint64_t{1} << (l.slot_num_vars() - l.pool_num_vars), {}};
    for (const ColumnType type : l.slot_types)
      s.slot_bytes.push_back(static_cast<uint32_t>(column_type_bytes(type)));
    out.push_back(std::move(s));
  }
  return out;
}

// Published values are canonical, while the table replay takes claimed values in the internal
// basis; order and length are kept.
std::vector<B128> internal(std::span<const B128> canonical) {
  std::vector<B128> out;
  for (const B128& x : canonical) out.push_back(to_internal(x));
  return out;
}

std::string table_name(size_t t, size_t chiplets) {
  return t == chiplets ? "main table" : "chiplet table " + std::to_string(t);
}

// With `rows`, a zero-knowledge proof stops at its outer statement's rows and hands them over.
std::string verify_parsed(const Program& program, const Instance& instance, const Config& config,
                          std::string_view label, const Proof& proof, FormedRows* rows = nullptr) {
  const size_t n = program.chiplet_defs.size();
  // Planning comes before any transcript work, so heights that cannot be planned end the run here.
  Plan plan;
  if (std::string s = plan_tables(program, instance, config, proof.chiplet_heights, plan);
      s != "ok")
    return s;

  const bool zk = config.zero_knowledge;
  // The later phases all absorb into and draw from this one transcript; moving or skipping a step
  // would change the challenges after it.
  ReplayTranscript t = replay_statement(label, program, instance, proof.chiplet_heights, config);
  const BusReplay buses = replay_bus_challenges(t, program, instance, proof.chiplet_heights,
                                                proof.trace_root, proof.pad_root);
  // Absorbed after the bus challenges and before the first zerocheck, so the challenges drawn from
  // here on depend on the h columns' commitment.
  if (proof.logup_h_root) t.bytes("logup_h_root", *proof.logup_h_root);

  // The table zerochecks, chiplets first.
  std::vector<std::vector<B128>> points(n + 1), claimed(n + 1);
  std::vector<std::vector<NamedValue>> all_claims;
  std::vector<MaskedTable> masked(n + 1);
  for (size_t i = 0; i <= n; ++i) {
    const bool main = i == n;
    TableView v = table_statement_view(program, instance, i);
    // With two chiplets the plans lie as main, chiplet 0, chiplet 1, so chiplet i is read one
    // place further on.
    v.plans = plan.ranks[main ? 0 : i + 1];
    v.num_vars = plan.num_vars[i];
    v.degree = plan.degrees[i];
    v.width = plan.pool.layouts[i].plan.total_width();
    v.blinds = zk ? plan.sites[i].blind_units : 0;
    v.masked = zk;
    v.gamma = buses.bus_gamma;
    v.beta = buses.bus_beta;
    v.r_bus = &buses.r_bus;
    const ClaimLists& c = main ? proof.main_claims : proof.chiplet_claims[i];
    const ValueLists& values = main ? proof.main_values : proof.chiplet_values[i];
    // Converted once and kept for the whole run, as the table replay, the masked view and the
    // batched evaluation all use these values.
    claimed[i] = internal(values.values1);
    TableChallenges challenges;
    const SumcheckRecord* sumcheck = main ? &proof.main_sumcheck : &proof.chiplet_sumchecks[i];
    const std::string r =
        replay_table(t, v, {c.logup_claims, c.h_evals, sumcheck, claimed[i]}, challenges);
    if (r != "ok") return table_name(i, n) + ": " + r;
    // values0 is the published point; it must equal the r the replay drew, and the replayed one is
    // what goes on.
    if (internal(values.values0) != challenges.r) return table_name(i, n) + ": evaluation point";
    // Copied now because challenges is moved into the masked view at the end of this pass.
    points[i] = challenges.r;
    // Gathered over all tables because a bus may balance only across them: a claim of x on one
    // table is cancelled by x on another, as equal elements add to zero in this field.
    all_claims.push_back(c.logup_claims);
    masked[i] = {v.ast,
                 v.boundaries,
                 v.fixed,
                 v.endpoints,
                 v.plans,
                 v.public_inputs,
                 plan.sites[i],
                 &plan.pool.layouts[i],
                 c.logup_claims,
                 c.h_evals,
                 sumcheck,
                 claimed[i],
                 std::move(challenges)};
  }
  // With zero knowledge the published claims are masked: their balance is the outer
  // statement's.
  if (!zk)
    for (const auto& [bus, sum] : logup_claim_sums(all_claims))
      if (!sum.is_zero()) return "bus balance: " + bus;

  // The batched evaluation.
  std::vector<EvalTableView> views;
  // The round count reaches the tallest slot and is at least the pool's base variables. A table
  // with packed units has two masters, any other has one, so three tables with one of them packed
  // need 4.
  uint64_t rounds = plan.pool.num_vars, masters = 0;
  for (size_t i = 0; i <= n; ++i) {
    const SlotLayout& l = plan.pool.layouts[i];
    views.push_back({&l, points[i], claimed[i]});
    rounds = std::max(rounds, l.slot_num_vars());
    masters += l.plan.has_packed_units() ? 2 : 1;
  }
  // Round and master counts are settled before replay_eval_batch reads the records.
  if (proof.eval_sumcheck.round_polys.size() != rounds) return "batched evaluation: round count";
  for (const std::vector<B128>& round : proof.eval_sumcheck.round_polys)
    if (round.size() != 2) return "batched evaluation: round length";
  if (proof.eval_values1.size() != masters) return "batched evaluation: master count";
  const EvalReplay eval = replay_eval_batch(t, views, plan.pool.num_vars, proof.eval_sumcheck,
                                            proof.eval_values1, proof.eval_values0);
  // Chaining must hold with or without masking. The comparison with the claimed values below
  // applies only to unmasked ones; with zero knowledge eval_final goes to the outer statement
  // instead.
  if (to_internal(proof.eval_sumcheck.final_value) != eval.end_claim)
    return "batched evaluation: round chaining";
  const B128 eval_final = eval_final_value(views, eval, proof.eval_values1);
  if (!zk && eval_final != eval.end_claim) return "batched evaluation: final value";

  // The query positions and the openings.
  std::vector<uint64_t> indices;
  for (uint64_t q = 0; q < config.num_queries; ++q)
    indices.push_back(load_le<uint64_t>(t.squeeze("idx_query").data()) % plan.codeword_len);
  // Openings carry one row per distinct position in rising order: draws 9, 3, 9 become 3, 9. The
  // same list serves both openings and the tensor row, so rows and indices pair up by place.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  if (!check_pool_opening(proof.trace_root, plan.codeword_len, trace_shapes(plan.pool), indices,
                          proof.trace_opening))
    return "trace opening";
  // parse_proof accepts the h root and the h opening only together, so the root can be
  // dereferenced inside.
  if (proof.h_opening) {
    // Tables without endpoints have no place in the h pool; the others keep pool order.
    std::vector<HTableInfo> h_tables;
    for (size_t i = 0; i <= n; ++i) {
      const size_t endpoints = i < n ? program.chiplet_defs[i].permutation_checks.size()
                                     : program.permutation_checks.size();
      if (endpoints != 0) h_tables.push_back({plan.num_vars[i], endpoints});
    }
    if (!check_pool_opening(*proof.logup_h_root, plan.codeword_len,
                            h_pool_shapes(h_tables, plan.pool.num_vars), indices, *proof.h_opening))
      return "h opening";
  }
  // In the evaluation section values0 is the tensor row and values1 the masters. The rows it is
  // compared with have passed their openings by now, which ties the tensor row to the committed
  // columns.
  const TensorRowView row{&plan.pool, &config, &eval, proof.eval_values0, proof.eval_values1};
  // A named vector gives the h rows argument an empty value; tensor_row_fault asks for h rows only
  // when some layout has h slots.
  const std::vector<std::vector<uint8_t>> no_rows;
  if (const std::string fault = tensor_row_fault(
          row, indices, proof.trace_opening.rows,
          proof.h_opening ? std::span<const std::vector<uint8_t>>(proof.h_opening->rows) : no_rows);
      !fault.empty())
    return "tensor row: " + fault;
  if (!zk) return "ok";

  const PadCounts counts = count_pad_entries(plan.sites, plan.pool.max_num_vars());
  // Gathers what the masked replays left open: the tables' relations, the bus balance and the
  // batched evaluation's final value.
  const ZkStatementView view{
      masked,           &buses, &eval, &proof.eval_sumcheck, eval_final, counts.pad_entries,
      counts.wire_count};
  // On this path the outer section is not examined, so "ok" means only that the checks so far held
  // and the rows were formed.
  if (rows != nullptr) {
    *rows = form_outer_rows(view);
    return rows->error.empty() ? "ok" : "outer statement: " + rows->error;
  }
  // With zero knowledge on, parse_proof has filled both pad_root and outer, so they can be
  // dereferenced. The check goes on from the transcript's present state.
  return check_outer_statement(t, view, config, *proof.pad_root, *proof.outer);
}

}  // namespace

// The proof may be used only when error is empty, since a failure can leave it half filled.
ParsedProof parse_proof(const Program& program, std::span<const uint8_t> bytes,
                        bool zero_knowledge) {
  ParsedProof out;
  // The schema's element vectors need 8-byte alignment; the caller's span may have none.
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const auto* data = reinterpret_cast<const uint8_t*>(aligned.data());
  // Gets the true byte count, not the padded one: 13 bytes occupy two words, yet the verifier is
  // told 13.
  flatbuffers::Verifier verifier(data, bytes.size());
  if (!verifier.VerifyBuffer<fp::ProofRoot>(nullptr)) {
    out.error = "parse: not a proof buffer";
    return out;
  }
  const fp::ProofRoot* root = flatbuffers::GetRoot<fp::ProofRoot>(data);
  auto fail = [&](std::string why) {
    out.error = "parse: " + why;
    return out;
  };
  if (root->version() != PROOF_VERSION) return fail("version");
  Proof& p = out.proof;
  // The caller's setting decides, not the buffer: the zero-knowledge sections must be there when
  // it is on and absent when it is off.
  if (zero_knowledge) {
    const fp::OuterSection* outer = root->outer();
    if (root->pad_root() == nullptr || outer == nullptr)
      return fail("pad root and outer section with zero knowledge");
    // emplace creates the optional's value and digest fills it in place; a failure ends the parse,
    // so the unfilled value is not used.
    if (!digest(root->pad_root(), p.pad_root.emplace())) return fail("pad root");
    OuterRecord& o = p.outer.emplace();
    if (!digest(outer->aux_root(), o.aux_root)) return fail("aux root");
    o.outer_w = felts(outer->outer_w());
    o.outer_q = felts(outer->outer_q());
    o.outer_p0 = felts(outer->outer_p0());
    if (!oracle_opening(outer->opening0(), o.opening0)) return fail("pad opening");
    if (!oracle_opening(outer->opening1(), o.opening1)) return fail("aux opening");
  } else if (root->pad_root() != nullptr || root->outer() != nullptr) {
    return fail("zero-knowledge section");
  }
  if (!digest(root->trace_root(), p.trace_root)) return fail("trace root");
  // Stays unset when absent; the bus test further down decides whether it had to be there.
  if (root->logup_h_root() != nullptr && !digest(root->logup_h_root(), p.logup_h_root.emplace()))
    return fail("h root");
  p.main_sumcheck = sumcheck(root->main_sumcheck());
  p.main_claims = claims(root->main_claims());
  p.main_values = values(root->main_values());
  const fp::EvalSection* eval = root->evaluation();
  if (eval == nullptr) return fail("evaluation section");
  p.eval_sumcheck = sumcheck(eval->sumcheck());
  if (!opening(eval->trace_opening(), p.trace_opening)) return fail("trace opening rows");
  p.eval_values0 = felts(eval->values0());
  p.eval_values1 = felts(eval->values1());
  if (eval->h_opening() != nullptr && !opening(eval->h_opening(), p.h_opening.emplace()))
    return fail("h opening rows");
  if (root->chiplet_heights() != nullptr)
    p.chiplet_heights.assign(root->chiplet_heights()->begin(), root->chiplet_heights()->end());
  if (root->chiplet_sumchecks() != nullptr)
    for (const fp::SumcheckRecord* r : *root->chiplet_sumchecks())
      p.chiplet_sumchecks.push_back(sumcheck(r));
  if (root->chiplet_claims() != nullptr)
    for (const fp::ClaimLists* c : *root->chiplet_claims()) p.chiplet_claims.push_back(claims(c));
  if (root->chiplet_values() != nullptr)
    for (const fp::ValueLists* v : *root->chiplet_values()) p.chiplet_values.push_back(values(v));

  // Presence must match the program in both directions: a missing h section is refused when there
  // is a bus, and a spare one when there is none.
  const bool buses = any_endpoint(program);
  if (p.logup_h_root.has_value() != buses || p.h_opening.has_value() != buses)
    return fail("h root and h opening exactly with a bus");
  const size_t n = program.chiplet_defs.size();
  // After these counts hold, plan_tables and verify_parsed index the lists by chiplet number
  // without testing again.
  if (p.chiplet_heights.size() != n) return fail("one chiplet height per definition");
  if (p.chiplet_sumchecks.size() != n || p.chiplet_claims.size() != n ||
      p.chiplet_values.size() != n)
    return fail("one record of each kind per chiplet table");
  // The readers above turn nulls into zeros or empty lists, so different buffers could give the
  // same record. Writing the record back and comparing bytes accepts only the form write_proof
  // produces.
  const ProofBytes again = write_proof(p);
  if (again.size() != bytes.size() ||
      !std::equal(bytes.begin(), bytes.end(), again.bytes().begin()))
    return fail("bytes differ from the record's writing");
  return out;
}

std::string verify_proof(const Program& program, const Instance& instance, const Config& config,
                         std::string_view label, std::span<const uint8_t> proof) {
  ParsedProof parsed = parse_proof(program, proof, config.zero_knowledge);
  // verify_parsed may run only on a record that parsed without error, as it leans on the counts
  // and sections settled there.
  if (!parsed.error.empty()) return parsed.error;
  try {
    return verify_parsed(program, instance, config, label, parsed.proof);
  } catch (const Abort& a) {
    // A record the checks above let through that a replay refuses to read.
    return std::string("malformed record: ") + a.what();
  }
}

// Follows the same path as verify_proof but passes a place for the rows, so the run ends once they
// are formed. On failure error carries the reason.
FormedRows outer_rows_of_proof(const Program& program, const Instance& instance,
                               const Config& config, std::string_view label,
                               std::span<const uint8_t> proof) {
  FormedRows rows;
  if (!config.zero_knowledge) {
    rows.error = "no outer statement without zero knowledge";
    return rows;
  }
  ParsedProof parsed = parse_proof(program, proof, true);
  if (!parsed.error.empty()) {
    rows.error = parsed.error;
    return rows;
  }
  try {
    const std::string r = verify_parsed(program, instance, config, label, parsed.proof, &rows);
    // Replaces whatever was formed so far, so a failure does not come with partial rows.
    if (r != "ok") rows = {r, {}};
  } catch (const Abort& a) {
    rows = {std::string("malformed record: ") + a.what(), {}};
  }
  return rows;
}

std::string verify_proof(const DecodedBundle& statement, std::string_view label,
                         std::span<const uint8_t> proof) {
  return verify_proof(statement.program, statement.instance, statement.config, label, proof);
}

}  // namespace zintra::test
