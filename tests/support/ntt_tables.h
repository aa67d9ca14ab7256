// NTT tables through the zerocheck with the registry's kernel, against the generic engine.
#pragma once

#include "testkit/ntt_tables.h"

namespace zintra::test {

// The zerocheck of t with the registry's kernel for `def` (a definition of the table's
// schedule), once taking the direct rounds and once refused them, on 1 and 4 threads, gives
// the generic run's round polynomials, final evaluations and transcript; direct_rounds is the
// number of direct rounds the engine must run per proof.
void expect_ntt_kernel_run_matches(const ChipletDef& def, const NttSourceTable& t,
                                   int direct_rounds);

}  // namespace zintra::test
