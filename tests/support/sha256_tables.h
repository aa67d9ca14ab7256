// SHA-256 chiplet zerochecks for the kernel tests: the chiplet's constraints over its witness
// (or random field values), alone or inline in a main table after random columns and a Keccak
// stretch, with the kernels the registry selects; and the comparison of kernel runs with the
// generic engine over pools of 1, 3 and 8 threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "chiplets/sha256/sha256_chiplet.h"
#include "statement/lowering.h"
#include "statement/program.h"
#include "sumcheck/kernel.h"
#include "testkit/keccak_witness.h"
#include "testkit/sha256_witness.h"

namespace zintra::test {

// The one-block chiplet and its validated definition for R rounds per row, built once.
const Sha256Chiplet& sha_chiplet(uint64_t r);
const ChipletDef& sha_def(uint64_t r);

// The witness through the chiplet's expander, or random field values in every virtual column.
enum class Sources { Witness, Random };

struct ShaStretch {
  uint64_t r = 4;
  Sources kind = Sources::Witness;
  std::function<void(Sha256Witness&)> edit;
};

// A zerocheck over the chiplet's constraints (or, with a prefix or a Keccak stretch, a main
// table holding them inline), plus one eq term and one term without eq, appended as the bus
// arguments append theirs. The witness has one compression per block but the last (a single
// block when the table holds one), zero rows after them.
struct ShaTable {
  Sha256Witness sha;
  KeccakWitness keccak;
  std::vector<std::vector<B128>> values;
  ConstraintAst ast;
  Program program;  // the main table's, when inline
  CompiledConstraints compiled;
  bool inline_table = false;
};

std::unique_ptr<ShaTable> make_sha_table(uint64_t rows, const ShaStretch& s, uint64_t seed,
                                         uint64_t prefix = 0, bool with_keccak = false);

// The registry's kernels for the table.
KernelList selected_kernels(const ShaTable& t, uint64_t r);

struct ShaEngineCase {
  const char* what;
  uint64_t rows;
  ShaStretch sha;
  bool direct;       // the kernels may take direct rounds
  int direct_calls;  // expected per run, over all kernels
  uint64_t prefix = 0;
  bool keccak = false;
};

// Runs with the selected kernels (through forwarding kernels that count the direct rounds)
// give the generic run's output and transcript on pools of 1, 3 and 8 threads.
void expect_kernel_runs_equal_generic(const ShaEngineCase& c, uint64_t seed);

}  // namespace zintra::test
