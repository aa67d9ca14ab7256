// Zero knowledge through the pipeline: the committed pad masks every published scalar of every
// table proof and of the batched evaluation, one entry each, in phase order, and is used up.
// The oracle unmasks each group from its recorded position and checks the unmasked values the
// way a verifier checks an unpadded proof: the zerocheck rounds chained from the LogUp claims
// to the value the claimed values and h evaluations give, and the pooled rounds chained from
// the batched claim to the value the masters give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "core/cancel.h"
#include "core/parallel.h"
#include "driver/proof_writer.h"
#include "prover/proof_cases.h"
#include "prover/prove_instance.h"
#include "prover/statements.h"
#include "prover/table_replay.h"
#include "prover/zk_cases.h"
#include "reduction/outer_blocks.h"
#include "reduction/statement_rows.h"
#include "support/pooled_table_reference.h"
#include "support/wipe_watch.h"
#include "testkit/ast_eval.h"
#include "testkit/eval_replay.h"
#include "testkit/logup_replay.h"
#include "testkit/outer_row_oracle.h"
#include "testkit/statement_replay.h"
#include "testkit/verifier.h"

namespace zintra {
namespace {

using namespace prover_test;
using namespace zk_cases;

const std::array<uint8_t, 32> SEED_A{1, 2, 3};
const std::array<uint8_t, 32> SEED_B{9, 8, 7};
const std::string LABEL = "zk";

Transcript started() {
  Transcript t;
  t.absorb_raw("zintra-transcript-v1");
  t.absorb_raw(LABEL);
  return t;
}

Result<MaskedProofRecords> records_of(const Statement& s, const std::array<uint8_t, 32>& seed,
                                      PadAdjuster adjust = nullptr) {
  return prove_masked_records_for_testing(s.program, s.instance, s.witness, started(), s.config,
                                          seed, CancelFlag(), adjust);
}

// One table's published groups, unmasked with the pad from their recorded positions.
struct Unmasked {
  std::vector<B128> claims, h_evals, claimed;  // internal
  std::vector<std::vector<B128>> rounds;       // internal
};

Unmasked unmask(const TableProof& p, const WipedVector<B128>& pad) {
  Unmasked u;
  const PadPositions& at = p.pad_positions;
  for (size_t j = 0; j < p.logup_claims.size(); ++j)
    u.claims.push_back(to_internal(p.logup_claims[j].value) + pad.at(at.logup_claims + j));
  size_t k = at.sumcheck;
  for (const auto& round : p.sumcheck.round_polys) {
    u.rounds.emplace_back();
    for (const B128& v : round) u.rounds.back().push_back(to_internal(v) + pad.at(k++));
  }
  for (size_t j = 0; j < p.h_evals.size(); ++j)
    u.h_evals.push_back(to_internal(p.h_evals[j].value) + pad.at(at.h_evals + j));
  for (size_t j = 0; j < p.claimed_values.size(); ++j)
    u.claimed.push_back(p.claimed_values[j] + pad.at(at.claimed_values + j));
  return u;
}

// The value a boundary pins its cell to (canonical): its constant or its public input.
B128 boundary_value(const BoundaryConstraint& b, const Instance& instance) {
  if (const auto* c = std::get_if<BoundaryTarget::Constant>(&b.target.target)) return c->value;
  return instance.public_inputs.at(std::get<BoundaryTarget::PublicInput>(b.target.target).index);
}

// "ok" when the unmasked zerocheck rounds chain from the unmasked claims, at the proof's
// challenges, to the value its unmasked claimed values and h evaluations give.
std::string check_zerocheck(const Statement& s, const MaskedProofRecords& r, size_t t,
                            const Unmasked& u) {
  const TableProof& p = r.tables[t];
  const size_t n = r.plan.chiplet_count();
  const bool main = t == n;
  const ChipletDef* def = main ? nullptr : &s.program.chiplet_defs[t];
  const ConstraintAst& ast = main ? s.program.constraint_ast : def->constraint_ast;
  const auto& endpoints = main ? s.program.permutation_checks : def->permutation_checks;
  const auto& boundaries = main ? s.program.boundary_constraints : def->boundary_constraints;
  const SlotLayout& layout = r.plan.pool.layouts[t];
  const uint64_t w = layout.plan.total_width();
  const uint64_t virtual_width =
      main ? s.program.virtual_column_layout.size() : def->effective_virtual_layout().size();
  const uint64_t blinds = layout.plan.blind_unit_count();
  if (u.claimed.size() != 2 * w || u.h_evals.size() != endpoints.size()) return "counts";
  if (u.rounds.size() != p.eval_point.size()) return "round count";

  B128 first = B128::one();
  for (uint64_t i = 0; i < ast.roots.size() + boundaries.size() + blinds; ++i) first *= p.alpha;
  B128 running, a = first;
  for (const B128& c : u.claims) {
    running += a * c;
    a *= p.alpha;
  }
  for (size_t k = 0; k < u.rounds.size(); ++k) {
    if (u.rounds[k].size() != p.masking_site.degree) return "round length";
    std::vector<B128> full{running + u.rounds[k][0]};
    full.insert(full.end(), u.rounds[k].begin(), u.rounds[k].end());
    running = lagrange_at(full, p.eval_point[k]);
  }

  const std::vector<B128> roots = test::eval_ast_roots(
      ast, [&](uint64_t col, bool next) { return to_canonical(u.claimed[(next ? w : 0) + col]); });
  const B128 eq = eq_at(p.zerocheck_point, p.eval_point);
  B128 expected;
  a = B128::one();
  for (const B128& root : roots) {
    expected += a * to_internal(root);
    a *= p.alpha;
  }
  expected *= eq;
  for (const BoundaryConstraint& b : boundaries) {
    const B128 v = to_internal(boundary_value(b, s.instance));
    expected += a * test::eq_row_at(b.row_idx, p.eval_point) * (u.claimed[b.col_idx] + v);
    a *= p.alpha;
  }
  for (uint64_t j = 0; j < blinds; ++j) {
    expected += a * (u.claimed[virtual_width + j] + u.claimed[w + virtual_width + j]);
    a *= p.alpha;
  }
  if (!endpoints.empty()) {
    const test::LogUpTableView view{endpoints,
                                    r.plan.table_emit_rank_plans(t),
                                    std::span(u.claimed).first(w),
                                    u.h_evals,
                                    p.eval_point,
                                    eq,
                                    first,
                                    p.alpha,
                                    r.buses.gamma,
                                    r.buses.beta,
                                    &r.buses.lookup_points};
    expected += test::logup_terms_at_point(view);
  }
  return running == expected ? "ok" : "final value";
}

std::vector<B128> internal(std::span<const B128> canonical) {
  std::vector<B128> out;
  for (const B128& c : canonical) out.push_back(to_internal(c));
  return out;
}

// Every check of one zero-knowledge run.
void check_records(const Statement& s, const MaskedProofRecords& r) {
  ASSERT_TRUE(r.pads.has_value());
  const OneTimePad& pad = r.pads->pads;
  const PadCounts counts = count_pad_entries(r.plan.sites, r.plan.pool.max_num_vars());
  EXPECT_EQ(pad.entries.size(), counts.pad_entries);
  EXPECT_EQ(pad.pos, counts.pad_entries);

  // The groups follow one another in phase order, tables in pool order.
  uint64_t next = 0;
  std::vector<Unmasked> unmasked;
  std::vector<test::EvalTableView> views;
  for (size_t t = 0; t < r.tables.size(); ++t) {
    SCOPED_TRACE(testing::Message() << "table " << t);
    const TableProof& p = r.tables[t];
    const PadPositions& at = p.pad_positions;
    uint64_t rounds = 0;
    for (const auto& round : p.sumcheck.round_polys) rounds += round.size();
    EXPECT_EQ(at.logup_claims, next);
    EXPECT_EQ(at.sumcheck, at.logup_claims + p.logup_claims.size());
    EXPECT_EQ(at.h_evals, at.sumcheck + rounds);
    EXPECT_EQ(at.claimed_values, at.h_evals + p.h_evals.size());
    next = at.claimed_values + p.claimed_values.size();
    unmasked.push_back(unmask(p, pad.entries));
    EXPECT_EQ(check_zerocheck(s, r, t, unmasked.back()), "ok");
  }
  for (size_t t = 0; t < r.tables.size(); ++t)
    views.push_back({&r.plan.pool.layouts[t], r.tables[t].eval_point, unmasked[t].claimed});
  EXPECT_EQ(r.p0, next);

  // The pooled rounds from p0, two entries each, chained from the batched claim of the
  // unmasked claimed values to the masters' value.
  test::EvalReplay replay;
  replay.eta = to_internal(r.eval.eta);
  replay.rho = internal(r.eval.rho);
  replay.rmix = internal(r.eval.rmix);
  replay.point = r.eval.point;
  const auto& pooled = r.eval.sumcheck.round_polys;
  ASSERT_EQ(pooled.size(), replay.point.size());
  EXPECT_EQ(r.p0 + 2 * pooled.size(), counts.pad_entries);
  B128 running = test::batched_claim(views, replay.eta, replay.rho, replay.rmix);
  for (size_t k = 0; k < pooled.size(); ++k) {
    ASSERT_EQ(pooled[k].size(), 2u);
    const B128 v1 = to_internal(pooled[k][0]) + pad.entries.at(r.p0 + 2 * k);
    const B128 v2 = to_internal(pooled[k][1]) + pad.entries.at(r.p0 + 2 * k + 1);
    const std::vector<B128> full{running + v1, v1, v2};
    running = lagrange_at(full, replay.point[k]);
  }
  EXPECT_EQ(running, test::eval_final_value(views, replay, r.eval.masters));
}

TEST(ZeroKnowledgePipeline, EveryMaskedScalarIsItsValuePlusItsPadEntry) {
  bool packed = false, short_chiplet = false;
  for (const Fixture& f : FIXTURES) {
    SCOPED_TRACE(f.name);
    const Statement s = f.make();
    Result<MaskedProofRecords> r = records_of(s, SEED_A);
    ASSERT_TRUE(r.ok()) << r.error().message();
    check_records(s, r.value());
    for (const SlotLayout& l : r->plan.pool.layouts) {
      packed = packed || l.plan.has_packed_units();
      short_chiplet = short_chiplet || l.table_num_vars + 2 == r->plan.pool.max_num_vars();
    }
    // The complete proof carries the outer section and the pad root the transcript absorbed.
    const Result<Proof> p =
        prove_instance(s.program, s.instance, s.witness, started(), s.config, SEED_A, CancelFlag());
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_TRUE(p->outer.has_value() && p->pad_root.has_value());
    EXPECT_EQ(*p->pad_root, r->pads->oracle.root());
    EXPECT_EQ(p->outer->outer_w.size(), r->pads->code.message_len);
  }
  EXPECT_TRUE(packed);
  EXPECT_TRUE(short_chiplet);
}

TEST(ZeroKnowledgePipeline, ThePadRootFollowsTheTraceRootInTheReplay) {
  const Statement s = chiplets_on_buses();
  Result<MaskedProofRecords> r = records_of(s, SEED_A);
  ASSERT_TRUE(r.ok()) << r.error().message();
  test::ReplayTranscript t =
      test::replay_statement(LABEL, s.program, s.instance, r->sections.chiplet_rows, s.config);
  const test::BusReplay buses =
      test::replay_bus_challenges(t, s.program, s.instance, r->sections.chiplet_rows,
                                  r->sections.trace_root, r->pads->oracle.root());
  EXPECT_EQ(buses.bus_gamma, r->buses.gamma);
  EXPECT_EQ(buses.bus_beta, r->buses.beta);
  EXPECT_EQ(buses.r_bus, r->buses.lookup_points);
}

TEST(ZeroKnowledgePipeline, APadOneEntryLongOrShortIsRefused) {
  struct Case {
    const char* what;
    PadAdjuster adjust;
    ProverError error;
  } cases[] = {
      {"one entry too many", [](OneTimePad& p) { p.entries.push_back(B128(1, 1)); },
       ProverError::invariant_violation(
           "masking sites consumed fewer pad entries than the statement holds")},
      {"one entry short", [](OneTimePad& p) { p.entries.pop_back(); },
       ProverError::protocol("outer", "one-time pad exhausted")},
  };
  const Statement s = chiplets_on_buses();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<MaskedProofRecords> r = records_of(s, SEED_A, c.adjust);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Every published scalar of a run, in one list.
std::vector<B128> published(const MaskedProofRecords& r) {
  std::vector<B128> out;
  for (const TableProof& p : r.tables) {
    for (const NamedValue& v : p.logup_claims) out.push_back(v.value);
    for (const auto& round : p.sumcheck.round_polys)
      out.insert(out.end(), round.begin(), round.end());
    for (const NamedValue& v : p.h_evals) out.push_back(v.value);
    out.insert(out.end(), p.claimed_values.begin(), p.claimed_values.end());
  }
  for (const auto& round : r.eval.sumcheck.round_polys)
    out.insert(out.end(), round.begin(), round.end());
  return out;
}

TEST(ZeroKnowledgePipeline, SeedsChangeEveryMaskedValueAndThreadCountsNone) {
  const Statement s = chiplets_on_buses();
  Result<MaskedProofRecords> a = records_of(s, SEED_A);
  Result<MaskedProofRecords> b = records_of(s, SEED_B);
  ASSERT_TRUE(a.ok() && b.ok());
  check_records(s, b.value());
  const std::vector<B128> va = published(a.value()), vb = published(b.value());
  ASSERT_EQ(va.size(), vb.size());
  ASSERT_EQ(va.size(), a->pads->entry_count);
  for (size_t i = 0; i < va.size(); ++i) EXPECT_NE(va[i], vb[i]) << i;

  std::vector<std::vector<B128>> by_threads;
  std::vector<Digest> roots;
  for (const size_t threads : {1u, 8u})
    with_pool_threads(threads, [&] {
      Result<MaskedProofRecords> r = records_of(s, SEED_A);
      ASSERT_TRUE(r.ok());
      by_threads.push_back(published(r.value()));
      roots.push_back(r->pads->oracle.root());
    });
  ASSERT_EQ(by_threads.size(), 2u);
  EXPECT_EQ(by_threads[0], va);
  EXPECT_EQ(by_threads[1], va);
  EXPECT_EQ(roots[0], roots[1]);
}

TEST(ZeroKnowledgePipeline, PadEntriesRowsAndTriplesAreZeroedOnRelease) {
  const Statement s = one_table();
  test_support::WipeWatch watch;
  uintptr_t entries = 0, triples = 0;
  size_t entry_bytes = 0, triple_bytes = 0, row_bytes = 0, rows = 0, filler_bytes = 0;
  {
    Result<MaskedProofRecords> r = records_of(s, SEED_A);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const PadCommitment& pc = *r->pads;
    entries = test_support::address(pc.pads.entries.data());
    entry_bytes = pc.pads.entries.size() * sizeof(B128);
    const TableProof& main = r->tables.back();
    ASSERT_FALSE(main.product_triples.empty());
    triples = test_support::address(main.product_triples.data());
    triple_bytes = main.product_triples.size() * sizeof(HadamardWire);
    row_bytes = pc.code.domain_len * sizeof(B128);
    rows = pc.matrix_shape.entry_rows;
    filler_bytes = (pc.code_shape.message_len - pc.matrix_shape.row_capacity) * rows * sizeof(B128);
  }
  EXPECT_TRUE(watch.saw_zeroed(entries, entry_bytes));
  EXPECT_TRUE(watch.saw_zeroed(triples, triple_bytes));
  // The rows and the filler stream laid out inside the commitment were zeroed too.
  size_t zeroed_rows = 0, zeroed_fillers = 0;
  for (const auto& b : watch.blocks()) {
    zeroed_rows += b.zero && b.bytes == row_bytes;
    zeroed_fillers += b.zero && b.bytes == filler_bytes;
  }
  EXPECT_GE(zeroed_rows, rows);
  EXPECT_GE(zeroed_fillers, 1u);
}

std::vector<uint8_t> proof_bytes(const Statement& s, const std::array<uint8_t, 32>& seed) {
  Result<Proof> p =
      prove_instance(s.program, s.instance, s.witness, started(), s.config, seed, CancelFlag());
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return {};
  const ProofBytes b = write_proof(*p);
  return {b.data(), b.data() + b.size()};
}

std::string blake3_hex(std::span<const uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : ref::blake3_of(bytes)) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// Every fixture states a true relation: with zero knowledge off, the test kit's verifier
// accepts its proof (every bus balances, every constraint, boundary and fixed column holds).
TEST(ZeroKnowledgeProof, EveryFixtureWithoutZeroKnowledgeVerifies) {
  for (const Fixture& f : FIXTURES) {
    SCOPED_TRACE(f.name);
    Statement s = f.make();
    s.config.zero_knowledge = false;
    const std::vector<uint8_t> bytes = proof_bytes(s, SEED_A);
    EXPECT_EQ(test::verify_proof(s.program, s.instance, s.config, LABEL, bytes), "ok");
  }
}

// The chiplet fixture's proof bytes, pinned by their b3sum: the suite runs on x86-64 and under
// qemu-aarch64, so both must write exactly these bytes, with and without zero knowledge. A
// deliberate change to the proof updates both digests.
TEST(ZeroKnowledgeProof, ChipletFixtureProofBytesArePinned) {
  Statement s = chiplets_on_buses();
  const std::vector<uint8_t> masked = proof_bytes(s, SEED_A);
  s.config.zero_knowledge = false;
  const std::vector<uint8_t> plain = proof_bytes(s, SEED_A);
  EXPECT_EQ(plain.size(), 3576u);
  EXPECT_EQ(blake3_hex(plain), "9b695c3ec1ce613dad2f4cb163796c7a89a9ac08f84dc43be9d56928616df912");
  EXPECT_EQ(masked.size(), 8464u);
  EXPECT_EQ(blake3_hex(masked), "c3bdb2f650a64e1c926ad84034609fc12ca5ec52fd51440f8af3acf91ed20e54");
}

TEST(ZeroKnowledgeProof, SameBytesOnAnyPoolOtherOuterSectionPerSeed) {
  const Statement s = chiplets_on_buses();
  std::vector<std::vector<uint8_t>> by_threads;
  for (const size_t threads : {1u, 8u})
    with_pool_threads(threads, [&] { by_threads.push_back(proof_bytes(s, SEED_A)); });
  ASSERT_EQ(by_threads.size(), 2u);
  ASSERT_FALSE(by_threads[0].empty());
  EXPECT_EQ(by_threads[0], by_threads[1]);

  const Result<Proof> a =
      prove_instance(s.program, s.instance, s.witness, started(), s.config, SEED_A, CancelFlag());
  const Result<Proof> b =
      prove_instance(s.program, s.instance, s.witness, started(), s.config, SEED_B, CancelFlag());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a->pad_root, *b->pad_root);
  EXPECT_NE(a->outer->aux_root, b->outer->aux_root);
  ASSERT_EQ(a->outer->outer_w.size(), b->outer->outer_w.size());
  for (size_t i = 0; i < a->outer->outer_w.size(); ++i)
    EXPECT_NE(a->outer->outer_w[i], b->outer->outer_w[i]) << i;
}

TEST(ZeroKnowledgeProof, CancelAtEveryPollGivesNoProof) {
  const Statement s = one_table();
  CancelCountdown records_polls(1u << 30);
  ASSERT_TRUE(prove_masked_records_for_testing(s.program, s.instance, s.witness, started(),
                                               s.config, SEED_A, records_polls.flag())
                  .ok());
  CancelCountdown never(1u << 30);
  ASSERT_TRUE(
      prove_instance(s.program, s.instance, s.witness, started(), s.config, SEED_A, never.flag())
          .ok());
  const uint64_t polls = never.polls();
  // The outer phases poll too: before the table blocks, in the auxiliary commitment and in
  // the outer proof.
  EXPECT_GE(polls, records_polls.polls() + 3);
  for (uint64_t k = records_polls.polls(); k <= polls + 1; ++k) {
    CancelCountdown countdown(k);
    const Result<Proof> r = prove_instance(s.program, s.instance, s.witness, started(), s.config,
                                           SEED_A, countdown.flag());
    if (k <= polls) {
      ASSERT_FALSE(r.ok()) << k;
      EXPECT_EQ(r.error(), ProverError::cancelled()) << k;
    } else {
      EXPECT_TRUE(r.ok()) << k;
    }
  }
}

// The multilinear value at r of a column of 2^|r| rows given row by row (internal basis).
B128 value_at(std::span<const B128> r, const std::function<B128(uint64_t)>& row) {
  B128 v = B128::zero();
  for (uint64_t x = 0; x < (uint64_t{1} << r.size()); ++x) v += test::eq_row_at(x, r) * row(x);
  return v;
}

// The value at r of a bus source that names no wire, by brute force over the rows (a rank clock
// through the endpoint's plan); none for a rank clock without one.
std::optional<B128> public_source_at(const SourceKind& src, std::span<const B128> r,
                                     const std::optional<EmitRankPlan>* plan) {
  if (src.as<SourceKind::EmitRank>()) {
    if (plan == nullptr || !plan->has_value()) return std::nullopt;
    return test::rank_clock_at_point(**plan, r);
  }
  if (const auto* c = src.as<SourceKind::Constant>()) return to_internal(c->value);
  if (const auto* w = src.as<SourceKind::RowIndexLeBytes>()) {
    const uint64_t bits = 8 * std::min<uint64_t>(w->byte_count, 8);
    return value_at(r, [&](uint64_t x) {
      return to_internal(B128(bits >= 64 ? x : x & ((uint64_t{1} << bits) - 1), 0));
    });
  }
  if (const auto* b = src.as<SourceKind::RowIndexByte>())
    return value_at(r, [&](uint64_t x) {
      return to_internal(B128(b->byte_index < 8 ? (x >> (8 * b->byte_index)) & 0xff : 0, 0));
    });
  return std::nullopt;
}

// Everything a verifier knows of the outer rows' constants, from the records: the published
// masked values by pad entry, the public bus, fixed and boundary values at each table's point,
// the published zerocheck finals and the evaluation row's constant (the published final value
// plus the pooled sumcheck's true final claim, which the masters give).
struct PublicSide {
  std::vector<B128> masked;
  testkit::OuterPublicValues pub;
};

PublicSide public_side(const MaskedProofRecords& r) {
  const WipedVector<B128>& pad = r.pads->pads.entries;
  PublicSide out;
  out.masked.assign(pad.size(), B128::zero());
  std::vector<B128>& masked = out.masked;
  testkit::OuterPublicValues& pub = out.pub;
  std::vector<Unmasked> unmasked;
  for (const TableProof& p : r.tables) {
    const PadPositions& at = p.pad_positions;
    for (size_t j = 0; j < p.logup_claims.size(); ++j)
      masked[at.logup_claims + j] = to_internal(p.logup_claims[j].value);
    for (size_t j = 0; j < p.h_evals.size(); ++j)
      masked[at.h_evals + j] = to_internal(p.h_evals[j].value);
    for (size_t j = 0; j < p.claimed_values.size(); ++j)
      masked[at.claimed_values + j] = p.claimed_values[j];
    const std::span<const B128> point = p.eval_point;
    pub.public_sources.emplace_back();
    for (size_t j = 0; j < p.statement.bus_endpoints.size(); ++j) {
      const PermutationCheck& e = p.statement.bus_endpoints[j];
      const std::optional<EmitRankPlan>* plan =
          j < p.emit_rank_plans.size() ? &p.emit_rank_plans[j] : nullptr;
      std::vector<B128> values;
      bool known = true;
      for (const BusSource& src : e.spec.sources) {
        if (src.source.as<SourceKind::Column>() || src.source.as<SourceKind::Columns>() ||
            src.source.as<SourceKind::PhaseColumn>())
          continue;
        const std::optional<B128> v = public_source_at(src.source, point, plan);
        known = known && v.has_value();
        if (v) values.push_back(*v);
      }
      if (!known) break;  // this endpoint's and later B rows stay unchecked
      pub.public_sources.back().push_back(std::move(values));
    }
    pub.fixed_values.emplace_back();
    for (const FixedColumn& f : p.statement.fixed_columns)
      pub.fixed_values.back().push_back(test::fixed_column_at(f.shape, point));
    pub.boundary_values.emplace_back();
    for (const BoundaryConstraint& b : p.statement.boundary_constraints)
      pub.boundary_values.back().push_back(to_internal(boundary_value(b, *p.statement.instance)));
    pub.zerocheck_finals.push_back(to_internal(p.sumcheck.final_value));
    unmasked.push_back(unmask(p, pad));
  }
  std::vector<test::EvalTableView> views;
  for (size_t t = 0; t < r.tables.size(); ++t)
    views.push_back({&r.plan.pool.layouts[t], r.tables[t].eval_point, unmasked[t].claimed});
  test::EvalReplay replay;
  replay.eta = to_internal(r.eval.eta);
  replay.rho = internal(r.eval.rho);
  replay.rmix = internal(r.eval.rmix);
  replay.point = r.eval.point;
  pub.eval_final = to_internal(r.eval.sumcheck.final_value) +
                   test::eval_final_value(views, replay, r.eval.masters);
  pub.masked = masked;
  return out;
}

// What a fixture's statement covers, summed over the run.
struct Coverage {
  uint64_t boundary_rows = 0, fixed_rows = 0, clock_rows = 0, rank_rows = 0, constant_rows = 0;
  bool four_blinds = false, stacked_main = false, long_lookup = false, one_row = false;
  bool paired = false, ring = false;
};

// Every affine row of the statement's zero-knowledge proof, built alone and evaluated on the
// true pad and product wires, equals its constant from the published and public values.
void check_outer_rows(const Program& program, const Instance& instance, const WitnessSet& witness,
                      const Config& config, Coverage& seen) {
  Result<MaskedProofRecords> r = prove_masked_records_for_testing(
      program, instance, witness, started(), config, SEED_A, CancelFlag());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const PadCommitment& pads = *r->pads;
  const WipedVector<B128>& pad = pads.pads.entries;
  OuterStatement st = *r->outer;
  Result<std::vector<OuterBlock>> blocks =
      build_outer_blocks(r->tables, config, r->buses, {pad.size(), pads.aux_count});
  ASSERT_TRUE(blocks.ok()) << blocks.error().message();
  st.blocks = std::move(blocks).value();
  HadamardWires wires;
  for (const TableProof& t : r->tables)
    wires.insert(wires.end(), t.product_triples.begin(), t.product_triples.end());
  wires.insert(wires.end(), st.ring_triples.begin(), st.ring_triples.end());
  for (const HadamardWire& w : wires) EXPECT_EQ(w.a * w.b, w.c);

  const PublicSide side = public_side(*r);
  const std::vector<std::optional<B128>> constants = testkit::outer_row_constants(st, side.pub);
  const StatementRows rows(st);
  ASSERT_EQ(rows.count_affine_rows(pads.aux_count).value(), constants.size());
  const OuterMatrixShape& shape = pads.matrix_shape;
  auto wire_value = [&](uint64_t row, uint64_t col) {
    if (row < shape.entry_rows) {
      const uint64_t e = row * shape.row_capacity + col;
      return e < pad.size() ? pad[e] : B128::zero();
    }
    const uint64_t comp = (row - shape.entry_rows) / shape.aux_rows;
    const uint64_t w = ((row - shape.entry_rows) % shape.aux_rows) * shape.row_capacity + col;
    if (w >= wires.size()) return B128::zero();
    return comp == 0 ? wires[w].a : comp == 1 ? wires[w].b : wires[w].c;
  };
  std::vector<size_t> got_false;
  std::vector<B128> unit(constants.size(), B128::zero());
  for (size_t i = 0; i < constants.size(); ++i) {
    // Every row's constant is known: the public side leaves none out.
    ASSERT_TRUE(constants[i].has_value()) << "row " << i;
    unit[i] = B128::one();
    Result<WeightedRows> built = rows.build_outer_rows(shape, unit);
    unit[i] = B128::zero();
    ASSERT_TRUE(built.ok()) << built.error().message();
    B128 sum = B128::zero();
    for (size_t k = 0; k < built->rows.size(); ++k)
      for (uint64_t c = 0; c < shape.row_capacity; ++c)
        sum += built->rows[k][c] * wire_value(built->row_ids[k], c);
    if (sum != *constants[i]) got_false.push_back(i);
  }
  EXPECT_EQ(got_false, std::vector<size_t>{});

  for (size_t t = 0; t < r->tables.size(); ++t) {
    const OuterBlock& b = st.blocks[t];
    const SlotLayout& l = r->plan.pool.layouts[t];
    // Four blind pairs on one table: the shape the single-pair rows got wrong.
    seen.four_blinds = seen.four_blinds || (l.stacking_shift() == 2 && b.site.blind_units == 4 &&
                                            b.zk_claim_pairs.size() == 4);
    seen.boundary_rows += b.boundary.size();
    seen.fixed_rows += b.fixed.size();
    seen.stacked_main = seen.stacked_main || (t + 1 == r->tables.size() && l.stacking_shift() > 0);
    seen.one_row = seen.one_row || l.table_num_vars == 0;
    for (size_t j = 0; j < b.bus_specs.size(); ++j) {
      const PermutationCheck& e = r->tables[t].statement.bus_endpoints[j];
      seen.paired = seen.paired || e.spec.recv_selector.has_value();
      for (const BusSource& src : e.spec.sources) {
        seen.clock_rows += src.source.is_clock();
        seen.rank_rows += src.source.as<SourceKind::EmitRank>() != nullptr;
        seen.constant_rows += src.source.as<SourceKind::Constant>() != nullptr;
      }
      if (e.spec.kind == BusKind::Lookup)
        seen.long_lookup =
            seen.long_lookup || r->buses.lookup_points.at(e.bus_id).size() > l.table_num_vars;
    }
  }
  seen.ring = seen.ring || st.eval.ring.has_value();
}

// On every fixture: Mul row pairs, zerocheck rows, bus rows of column, constant and row-index
// sources, fixed rows, C rows, the evaluation-claim row, ring rows and balance rows. With a
// single blind pair per table the zerocheck row of a table with more blinds is the one that
// fails; a bus with one endpoint fails its balance row.
TEST(ZeroKnowledgePipeline, OuterRowsOnTheTrueWiresEqualTheirPublicConstants) {
  Coverage seen;
  for (const Fixture& f : FIXTURES) {
    SCOPED_TRACE(f.name);
    const Statement s = f.make();
    check_outer_rows(s.program, s.instance, s.witness, s.config, seen);
  }
  EXPECT_TRUE(seen.four_blinds);
  EXPECT_TRUE(seen.stacked_main);
  EXPECT_TRUE(seen.long_lookup);
  EXPECT_TRUE(seen.one_row);
  EXPECT_TRUE(seen.paired);
  EXPECT_TRUE(seen.ring);
  EXPECT_GE(seen.boundary_rows, 4u);
  EXPECT_GE(seen.fixed_rows, 4u);
  EXPECT_GE(seen.clock_rows, 6u);
  EXPECT_GE(seen.constant_rows, 4u);
}

// The same on the whole-proof statements with zero knowledge on: every column type, pinned
// columns of four shapes (three replaced by their indicator polynomials), and an ordered bus
// whose B rows read rank clocks.
TEST(ZeroKnowledgePipeline, OuterRowsOfTheWholeProofStatementsEqualTheirPublicConstants) {
  const struct {
    const char* name;
    proof_cases::Case c;
  } cases[] = {{"one row", proof_cases::b32_case(0)},
               {"small", proof_cases::small_case()},
               {"every type", proof_cases::every_type_case()},
               {"buses", proof_cases::bus_case()}};
  Coverage seen;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config config = k.c.config;
    config.zero_knowledge = true;
    config.outer_queries = 4;
    config.num_queries = 1;  // below the support of the smallest pool
    check_outer_rows(k.c.program, k.c.instance, k.c.witness, config, seen);
  }
  EXPECT_GE(seen.rank_rows, 2u);
  EXPECT_GE(seen.fixed_rows, 4u);
  EXPECT_TRUE(seen.ring);
}

}  // namespace
}  // namespace zintra
