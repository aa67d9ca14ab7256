/*
 * Checks how a column type known at run time selects a storage type, and how elements of such a
 * column are lifted to B128 or read bit by bit in canonical form. The visitor tests cover the
 * run-time choice, while the lift tests name the type as a template argument.
 */
#include "field/column_element.h"

#include <gtest/gtest.h>

#include <vector>

#include "field/basis.h"
#include "support/expect_abort.h"
#include "support/random.h"

namespace zintra {
namespace {

constexpr ColumnType ALL_TYPES[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                                    ColumnType::B32, ColumnType::B64, ColumnType::B128};

TEST(ColumnElement, DispatchReachesEachTypeWithItsStoredWidth) {
  for (ColumnType t : ALL_TYPES) {
    // The visitor receives a tag whose value is a compile-time constant, so it can name
    // ColumnStorage for that type. Its return type has to be the same for all tags.
    const auto [seen, bytes] = visit_column_type(t, [](auto c) {
      return std::pair{decltype(c)::value, sizeof(ColumnStorage<decltype(c)::value>)};
    });
    EXPECT_EQ(seen, t);
    EXPECT_EQ(bytes, column_type_bytes(t));
    if (!is_packed_type(t)) {
      EXPECT_ABORT(visit_packed_type(t, [](auto) { return 0; }),
                   "internal error: entered unreachable code: visit_packed_type");
      continue;
    }
    EXPECT_EQ(visit_packed_type(t, [](auto c) { return decltype(c)::value; }), t);
  }
  for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(column_type_bits(packed_column_type(w)), 8u << w) << w;
}

// The canonical bits read from the stored element are the canonical coordinates of its lift,
// and the Bit and B128 lifts are the byte's low bit and the identity.
template <ColumnType T>
void expect_bits_match_lift(test_support::Rng& rng) {
  using E = ColumnStorage<T>;
  std::vector<E> column(64);
  for (E& e : column) e = static_cast<E>(rng.next());
  column[0] = 0;
  // ~ promotes narrow types to int, so the cast is needed to get back to the element width: 0xff
  // for a byte.
  column[1] = static_cast<E>(~E{0});
  for (uint64_t i = 0; i < column.size(); ++i) {
    const B128 canonical = to_canonical(lift_at<T>(column.data(), i));
    for (uint64_t b = 0; b < 128; ++b) {
      const uint64_t want = b < 64 ? (canonical.lo >> b) & 1 : (canonical.hi >> (b - 64)) & 1;
      // A lifted element stays within its sub-field, so canonical bits at or above the element's
      // width have to be zero.
      if (b < 8 * sizeof(E)) {
        ASSERT_EQ(canonical_bit_at<T>(column.data(), i, b), want) << i << " bit " << b;
      } else {
        ASSERT_EQ(want, 0u) << i << " bit " << b;
      }
    }
  }
  // The first index past the element aborts; for a byte column that is 8.
  EXPECT_ABORT(canonical_bit_at<T>(column.data(), 0, 8 * sizeof(E)),
               "canonical bit index out of bounds");
}

TEST(ColumnElement, CanonicalBitsAreTheCoordinatesOfTheLift) {
  test_support::Rng rng(5);
  expect_bits_match_lift<ColumnType::B8>(rng);
  expect_bits_match_lift<ColumnType::B16>(rng);
  expect_bits_match_lift<ColumnType::B32>(rng);
  expect_bits_match_lift<ColumnType::B64>(rng);

  const uint8_t bits[4] = {0, 1, 0, 1};
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lift_at<ColumnType::Bit>(bits, i), B128(bits[i], 0));
    EXPECT_EQ(bit_of_byte(bits[i]), bits[i]);
  }
  // The order in which the two arguments are drawn is unspecified, which does no harm because the
  // value is only compared with itself.
  const B128 wide[2] = {B128(rng.next(), rng.next()), B128(rng.next(), rng.next())};
  EXPECT_EQ(lift_at<ColumnType::B128>(wide, 1), wide[1]);
}

}  // namespace
}  // namespace zintra
