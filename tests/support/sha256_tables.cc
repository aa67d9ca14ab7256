/*
 * Builds SHA-256 zerochecks and compares kernel runs on them with the generic engine. Sources are
 * gathered in column order (random prefix, Keccak stretch, SHA stretch) while the constraints are
 * joined in the same order, so column i of the constraints reads source i. The compiled problem
 * then gets two extra terms, and its source, coefficient and offset lists are what kernel
 * selection works from. The table owns the buffers its sources point into, so it must outlive each
 * run.
 */
#include "support/sha256_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <random>
#include <stdexcept>

#include "chiplets/keccak/keccak_chiplet.h"
#include "chiplets/selection.h"
#include "chiplets/sha256/sha256_chiplet.h"
#include "sumcheck/prove_checks.h"
#include "support/ast_builder.h"
#include "testkit/forwarding_kernel.h"
#include "support/random.h"

namespace zintra::test {
namespace {

using sumcheck_test::expect_same;
using sumcheck_test::run_in;

const ChipletDef& keccak_def() {
  static const ChipletDef d = *keccak_chiplet_factory();
  return d;
}

// The seed is cut to 32 bits for the generator, whose output the standard fixes, so a seed gives
// the same blocks on every platform.
std::vector<Sha256Compression> compressions(size_t n, uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<Sha256Compression> blocks(n);
  for (auto& b : blocks) {
    for (auto& x : b.state_in) x = rng();
    for (auto& x : b.message) x = rng();
  }
  return blocks;
}

}  // namespace

// A block takes 64 / r rows, 16 for r = 4. Map nodes stay put when later sizes are added, so a
// returned reference remains valid.
const Sha256Chiplet& sha_chiplet(uint64_t r) {
  static std::map<uint64_t, Sha256Chiplet> built;
  auto it = built.find(r);
  if (it == built.end()) {
    auto c = Sha256Chiplet::build(64 / r, r);
    if (!c.ok()) throw std::runtime_error(c.error().message());
    it = built.emplace(r, std::move(c).value()).first;
  }
  return it->second;
}

const ChipletDef& sha_def(uint64_t r) {
  static std::map<uint64_t, ChipletDef> defs;
  auto it = defs.find(r);
  if (it == defs.end()) it = defs.emplace(r, *sha256_chiplet_factory(r)).first;
  return it->second;
}

// `rows` must be a power of two, since its trailing zero count becomes the number of variables. A
// nonzero prefix must be at least 3, because the prefix constraints read columns 0 to 2.
std::unique_ptr<ShaTable> make_sha_table(uint64_t rows, const ShaStretch& s, uint64_t seed,
                                         uint64_t prefix, bool with_keccak) {
  auto t = std::make_unique<ShaTable>();
  test_support::Rng rng(seed);
  const ChipletDef& def = sha_def(s.r);
  std::vector<PolyVariant> sources;
  auto add_random = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      // Growing the outer vector moves the inner ones without moving their elements, so sources
      // made earlier keep pointing at live data.
      t->values.push_back(rng.b128s(rows));
      sources.push_back(PolyVariant::Values(t->values.back()));
    }
  };
  add_random(prefix);
  t->inline_table = prefix > 0 || with_keccak;
  t->program.name = "main";
  t->program.virtual_column_layout.assign(prefix, ColumnType::B128);
  if (prefix > 0) {
    // Mul(c0, c1) and Add(c2, c0) over the prefix.
    AstBuilder b;
    const uint32_t c0 = b.col(0);
    b.root(b.mul(c0, b.col(1))).root(b.add(b.col(2), c0));
    t->ast = b.ast;
    t->ast.labels.assign(2, std::nullopt);
  }
  auto add_stretch = [&](const ChipletDef& d, uint64_t chiplet_idx) {
    const uint64_t col0 = t->program.virtual_column_layout.size();
    t->program.inline_chiplets.push_back(d);
    // The root count must be read before the append: it is the index of the stretch's first root,
    // 2 for the first stretch after a prefix.
    t->program.inline_chiplet_kernels.push_back({chiplet_idx, t->ast.roots.size(), col0});
    append_shifted(t->ast, d.constraint_ast, col0);
    for (ColumnType ty : d.virtual_column_layout) t->program.virtual_column_layout.push_back(ty);
  };
  if (with_keccak) {
    // A state takes 25 rows, so 64 rows hold two states.
    std::vector<KeccakState> states(rows / 25);
    for (auto& st : states)
      for (auto& l : st) l = rng.next();
    t->keccak = keccak_witness(states, rows);
    auto expanded = keccak_expander().expand(t->keccak.columns());
    EXPECT_TRUE(expanded.ok());
    for (PolyVariant& v : *expanded) sources.push_back(std::move(v));
    add_stretch(keccak_def(), 0);
  }
  if (s.kind == Sources::Witness) {
    // With r = 4, 64 rows hold four blocks and get three compressions, while 16 rows hold one
    // block and get one.
    t->sha = sha256_witness(compressions(rows / (64 / s.r) - (rows > 64 / s.r ? 1 : 0), seed), s.r,
                            rows);
    // The edit comes before the expansion so that the changed cells reach the virtual columns.
    if (s.edit) s.edit(t->sha);
    auto expanded = def.virtual_expander->expand(t->sha.columns());
    EXPECT_TRUE(expanded.ok());
    for (PolyVariant& v : *expanded) sources.push_back(std::move(v));
  } else {
    add_random(def.num_columns);
  }
  if (t->inline_table) {
    add_stretch(def, with_keccak ? 1 : 0);
  } else {
    t->ast = def.constraint_ast;
  }
  t->program.constraint_ast = t->ast;
  t->program.num_columns = t->program.virtual_column_layout.size();

  const uint64_t n = static_cast<uint64_t>(std::countr_zero(rows));
  const EqSpec eq{rng.b128(), rng.b128s(n)};
  auto compiled = compile_constraints(t->ast, sources, eq, rng.b128());
  EXPECT_TRUE(compiled.ok());
  t->compiled = std::move(compiled).value();
  SumcheckProblem& p = t->compiled.problem;
  // All three lists are added before any is indexed: the first goes with eq, the last two form the
  // term without it.
  for (int i = 0; i < 3; ++i) t->values.push_back(rng.b128s(rows));
  const size_t v = t->values.size();
  p.add_term(rng.b128(), {PolyVariant::Values(t->values[v - 3]), p.sources[*p.eq_source]});
  p.add_term(rng.b128(),
             {PolyVariant::Values(t->values[v - 2]), PolyVariant::Values(t->values[v - 1])});
  return t;
}

KernelList selected_kernels(const ShaTable& t, uint64_t r) {
  static const KernelRegistry registry = KernelRegistry::with_builtins();
  const CompiledConstraints& c = t.compiled;
  if (!t.inline_table) {
    return select_chiplet_table_kernels(registry, sha_def(r), sha_def(r).constraint_ast,
                                        c.column_sources, c.root_coefficients, c.root_term_offsets);
  }
  return select_main_table_kernels(registry, t.program, t.ast, c.column_sources,
                                   c.root_coefficients, c.root_term_offsets);
}

void expect_kernel_runs_equal_generic(const ShaEngineCase& c, uint64_t seed) {
  SCOPED_TRACE(c.what);
  const auto t = make_sha_table(c.rows, c.sha, seed, c.prefix, c.keccak);
  const SumcheckProblem& p = t->compiled.problem;
  const auto plain = run_in(1, p);
  for (size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    // Counted afresh for each pool size, because the expected number is per run.
    std::atomic<int> calls{0};
    const auto with = run_in(threads, p, [&] {
      KernelList list = selected_kernels(*t, c.sha.r);
      // One kernel is expected per stretch, so a Keccak stretch adds a second.
      EXPECT_EQ(list.size(), c.keccak ? 2u : 1u);
      KernelList out;
      for (auto& k : list)
        out.push_back(std::make_unique<ForwardingKernel>(std::move(k), c.direct, calls));
      return out;
    });
    expect_same(plain.first, with.first);
    EXPECT_EQ(plain.second, with.second);
    EXPECT_EQ(calls.load(), c.direct_calls);
  }
}

}  // namespace zintra::test
