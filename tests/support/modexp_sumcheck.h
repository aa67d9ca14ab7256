// A modexp table as a zerocheck: one value source per virtual column, compiled, with the
// registry's kernel selected for it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "statement/lowering.h"
#include "sumcheck/kernel.h"

namespace zintra::test {

struct ModexpZerocheck {
  std::vector<std::vector<B128>> columns;  // [virtual column][row], internal basis
  CompiledConstraints compiled;
};

// value(row, column) gives each cell in the internal basis.
std::unique_ptr<ModexpZerocheck> modexp_zerocheck(
    uint64_t rows, const std::function<void(uint64_t row, std::vector<B128>& values)>& fill,
    uint64_t seed);
// The kernels the registry selects for the table.
KernelList modexp_kernels(const ModexpZerocheck& z);
// The zerocheck with the kernel gives the generic engine's rounds, challenges, final
// evaluations and transcript on 1 and 4 threads.
void expect_kernel_run_matches(const ModexpZerocheck& z);

}  // namespace zintra::test
