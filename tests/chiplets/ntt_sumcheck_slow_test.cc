// Honest generator tables through the zerocheck with the NTT kernel: q = 3329 with a forward
// and an inverse step (2,048 rows, selected through that schedule's own definition) and the
// registered q = 8380417 table with its k = 4 MAC, direct rounds and block path alike.
#include <gtest/gtest.h>

#include "support/ntt_tables.h"

namespace zintra {
namespace {

TEST(NttSumcheckSlowTest, HonestTablesGiveTheGenericProof) {
  for (size_t set : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "set " << set);
    const test::NttTrace& trace = test::honest_ntt_trace(set);
    const auto t =
        test::ntt_table(set, test::NttRows::Honest, trace.rows, test::NttPacking::B32, 950 + set);
    test::expect_ntt_kernel_run_matches(test::honest_ntt_chiplet(set).def, *t, 2);
  }
}

}  // namespace
}  // namespace zintra
