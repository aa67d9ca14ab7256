#include "reduction/tensor_row.h"

#include <gtest/gtest.h>

#include "reduction/ring_table.h"
#include "support/pooled_table_reference.h"

namespace zintra {
namespace {

using test_support::RingTable;

// fill_streamed with one slot and one segment weighted 1 gives that slot's support coefficient
// as the encoder lays it out: B32, B64 and B128 trace slots and the h slots (h generator,
// tweaks from 0), segments 0 and 1 of a table twice the pool's height.
TEST(SupportCells, StreamedSumsAreTheEncodersCoefficients) {
  const RingTable tab = test_support::make_ring_table(
      {{ColumnType::B32, false}, {ColumnType::B64, false}, {ColumnType::B128, false}}, 3, 2, 1, 2,
      5);
  const SlotLayout& l = tab.layout;
  const uint64_t slots = l.slot_count() + l.h_slot_count;
  ASSERT_EQ(l.h_slot_count, 2u);
  const uint64_t s = 5;
  for (uint64_t c = 0; c < slots; ++c) {
    const bool h = c >= l.slot_count();
    for (uint64_t sigma = 0; sigma < 2; ++sigma) {
      std::vector<B128> e(2), w0(slots), w1(slots);
      e[sigma] = B128::one();
      w0[c] = B128::one();
      BlindSumJob job;
      job.segment_weights = e;
      job.support_size = s;
      job.unit_count = l.slot_count();
      job.weights_a = w0;
      job.weights_b = w1;
      job.unit_types = l.slot_types;
      job.units = tab.prg.get();
      job.whole_units = tab.h_prg.get();
      const ColumnType type = h ? ColumnType::B128 : l.slot_types[c];
      for (uint64_t u = 0; u < s; ++u) {
        const B128 expect = ref::support_coefficient_ref(h ? *tab.h_prg : *tab.prg, type,
                                                         h ? c - l.slot_count() : c, sigma, s, u);
        EXPECT_EQ(MaskPrg::fill_streamed(job, u).first, expect)
            << "slot " << c << " segment " << sigma << " position " << u;
      }
    }
  }
}

}  // namespace
}  // namespace zintra
