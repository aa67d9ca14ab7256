// Kernel selection: before a table's zerocheck, the table's fingerprint and those of the
// inline chiplet stretches its hints name are looked up in the registry, and every kernel
// built for a match joins the table's list. Selection never fails: whatever does not match,
// cannot be built, covers no whole constraint or overlaps a kernel already chosen gets no
// kernel, and the generic evaluator proves those terms. When every registry entry has a form
// (the built-ins do), tables and stretches are compared with the forms instead of hashed: the
// same matches, at a table lookup per node instead of a BLAKE3 hash.
//
// Hints come from decoded bundles and may be anything: the walk keeps its own stack, each
// inline definition is matched once, and a selection stops building kernels once its
// comparing and walking have cost four times the size of the table and its inline definitions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chiplets/fingerprint.h"
#include "chiplets/registry.h"
#include "field/b128.h"
#include "statement/constraint_ast.h"
#include "statement/program.h"
#include "sumcheck/kernel.h"

namespace zintra {

// One work item of the hint walk: an inline definition and the root and column offsets
// accumulated from the table down to it.
struct InlineKernelTask {
  const ChipletDef* def = nullptr;
  uint64_t chiplet_idx = 0;
  uint64_t root_offset = 0;
  uint64_t column_offset = 0;
};

// The inputs of constraint compilation the selection reads: one coefficient per root, one
// term offset per root plus the total, and the column map.
KernelList select_chiplet_table_kernels(const KernelRegistry& registry, const ChipletDef& def,
                                        const ConstraintAst& ast,
                                        const SourceColumnMap::Table& column_sources,
                                        std::span<const B128> coefficients,
                                        std::span<const uint64_t> term_offsets);
KernelList select_main_table_kernels(const KernelRegistry& registry, const Program& program,
                                     const ConstraintAst& ast,
                                     const SourceColumnMap::Table& column_sources,
                                     std::span<const B128> coefficients,
                                     std::span<const uint64_t> term_offsets);

// The table's registry key and the work it is charged: it depends on the definition alone, so
// it can be read while the constraints compile. The key is the table's fingerprint when that is
// a registry key, none when it is none: a registry whose entries all have forms compares the
// table with the forms of its counts and hashes nothing; another hashes the table. None at all
// when the registry is empty.
struct TableKey {
  std::optional<Fingerprint> fingerprint;
  uint64_t visits = 0;
};
std::optional<TableKey> chiplet_table_key(const KernelRegistry& registry, const ChipletDef& def);
std::optional<TableKey> main_table_key(const KernelRegistry& registry, const Program& program);

// The selections above given the table's key read before (the same definition's).
KernelList select_chiplet_table_kernels(const KernelRegistry& registry, const ChipletDef& def,
                                        const std::optional<TableKey>& key,
                                        const ConstraintAst& ast,
                                        const SourceColumnMap::Table& column_sources,
                                        std::span<const B128> coefficients,
                                        std::span<const uint64_t> term_offsets);
KernelList select_main_table_kernels(const KernelRegistry& registry, const Program& program,
                                     const std::optional<TableKey>& key, const ConstraintAst& ast,
                                     const SourceColumnMap::Table& column_sources,
                                     std::span<const B128> coefficients,
                                     std::span<const uint64_t> term_offsets);

// The kernel of one task, when the table's roots from the task's root offset are the task
// definition's roots with columns shifted by its column offset and the definition is
// registered.
std::unique_ptr<ChipletKernel> build_inline_kernel(const KernelRegistry& registry,
                                                   const InlineKernelTask& task,
                                                   const ConstraintAst& ast,
                                                   const SourceColumnMap::Table& column_sources,
                                                   std::span<const B128> coefficients,
                                                   std::span<const uint64_t> term_offsets);

// Keeps the kernel when its covered range holds the whole term range of one of the n
// constraints; offsets must hold n + 1 entries (else an abort).
std::unique_ptr<ChipletKernel> accept_kernel(std::unique_ptr<ChipletKernel> kernel, uint64_t n,
                                             std::span<const uint64_t> term_offsets);

// The ids as 32-bit values, ascending, without repeats; none when an id does not fit in 32
// bits (narrowing it would alias another source).
std::optional<std::vector<uint32_t>> sorted_unique_ids(std::vector<uint64_t> ids);

}  // namespace zintra
