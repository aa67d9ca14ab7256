// Dense lists sharing one allocation, and problems with so many value lists that the first
// fold turns them dense: the sumcheck must still follow the brute-force reference.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "prove_checks.h"
#include "sumcheck/internal/state.h"
#include "sumcheck/source_state.h"
#include "support/pool_sizes.h"
#include "support/sumcheck_reference.h"
#include "support/wipe_watch.h"

namespace zintra {
namespace {

using sumcheck_ref::Rng;

TEST(DenseList, SharedSlicesCopiesAndMoves) {
  // Two lists over one allocation: each writes only its slice; a copy owns its entries.
  const std::shared_ptr<B128[]> storage = allocate_dense_storage(12);
  DenseList a(storage, 0, 4);
  DenseList b(storage, 4, 8);
  for (size_t i = 0; i < 4; ++i) a[i] = B128(i, 1);
  for (size_t i = 0; i < 8; ++i) b[i] = B128(i, 2);
  EXPECT_EQ(std::vector<B128>(a.begin(), a.end()),
            (std::vector<B128>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(b[0], B128(0, 2));

  DenseList c = b;
  c[0] = B128(9, 9);
  EXPECT_EQ(b[0], B128(0, 2));
  EXPECT_NE(c.data(), b.data());
  c.shrink(3);
  EXPECT_EQ(std::vector<B128>(c.begin(), c.end()),
            (std::vector<B128>{{9, 9}, {1, 2}, {2, 2}}));
  b = c;
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], B128(9, 9));

  DenseList d = std::move(a);
  EXPECT_EQ(a.size(), 0u);  // NOLINT: the moved-from list is empty
  EXPECT_EQ(d[3], B128(3, 1));
  const DenseList from_vector(std::vector<B128>{{5, 5}, {6, 6}});
  EXPECT_EQ(std::vector<B128>(from_vector.begin(), from_vector.end()),
            (std::vector<B128>{{5, 5}, {6, 6}}));

  // A large list sits on its own huge-page-aligned allocation and is fully writable.
  const size_t n = (size_t{4} << 20) / sizeof(B128);
  DenseList big(allocate_dense_storage(n), 0, n);
  big[0] = B128(1, 0);
  big[n - 1] = B128(2, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data()) % (size_t{2} << 20), 0u);
  EXPECT_EQ(DenseList(big)[n - 1], B128(2, 0));
}

// A zerocheck over `lists` random B128 lists (value lists and columns, plain and next-row)
// with terms pairing neighbours, balanced to vanish on every row, plus plain terms outside
// the eq part.
struct ManyLists {
  std::deque<std::vector<B128>> data;
  sumcheck_ref::Storage storage;
  SumcheckProblem problem;
  size_t balancing = 0;  // source index of the balancing value list
};

void build_many_lists(ManyLists& m, uint64_t lists, uint64_t num_vars, Rng& rng) {
  const uint64_t rows = uint64_t{1} << num_vars;
  std::vector<PolyVariant> sources;
  for (uint64_t i = 0; i < lists; ++i) {
    m.data.push_back(rng.b128s(rows));
    const std::vector<B128>& v = m.data.back();
    switch (i % 4) {
      case 0: sources.push_back(PolyVariant::Values(v)); break;
      case 1: sources.push_back(PolyVariant::ValuesNextRow(v)); break;
      case 2: sources.push_back(PolyVariant::Column(ColumnType::B128, v.data(), rows)); break;
      default: sources.push_back(PolyVariant::ColumnNextRow(ColumnType::B128, v.data(), rows));
    }
  }
  const PolyVariant eq = PolyVariant::ScaledEq(rng.b128(), rng.b128s(num_vars));
  SumcheckProblem& p = m.problem;
  p.num_vars = num_vars;
  p.delayed_rounds = 2;
  for (uint64_t i = 0; i < lists; ++i)
    p.add_term(rng.b128(), {sources[i], sources[(i + 1) % lists], eq});
  p.eq_source = 2;  // the eq source is listed after the first term's two lists
  sumcheck_ref::balance_zerocheck(p, rng, m.storage);
  m.balancing = p.sources.size() - 1;
  for (uint64_t i = 0; i < lists; i += 97) p.add_term(rng.b128(), {sources[i], sources[i]});
}

// A list zeroes its whole slice, past a shrink too, when it lets it go: on assignment (a fold
// replacing it) and on destruction; a copy zeroes its own entries; a moved-from list nothing.
TEST(DenseList, ZeroesItsSliceWhenItLetsItGo) {
  const test_support::WipeWatch watch;
  const std::shared_ptr<B128[]> storage = allocate_dense_storage(12);
  using test_support::address;
  const uintptr_t first = address(storage.get()), second = address(storage.get() + 4);
  {
    DenseList a(storage, 0, 4), b(storage, 4, 8);
    for (size_t i = 0; i < 4; ++i) a[i] = B128(i + 1, 1);
    for (size_t i = 0; i < 8; ++i) b[i] = B128(i + 1, 2);
    a.shrink(1);
    DenseList copy = b;
    const uintptr_t copied = address(copy.data());
    a = std::move(copy);
    EXPECT_TRUE(watch.saw_zeroed(first, 4 * sizeof(B128)));
    EXPECT_FALSE(watch.saw(copied));
    DenseList moved = std::move(b);
    EXPECT_FALSE(watch.saw(second));
    (void)moved;
  }
  EXPECT_TRUE(watch.saw_zeroed(second, 8 * sizeof(B128)));
  for (const auto& block : watch.blocks()) EXPECT_TRUE(block.zero);
  EXPECT_EQ(watch.blocks().size(), 3u);  // a's slice, b's slice, the copy's entries
}

TEST(DenseList, ManyValueListsFollowTheReference) {
  // Below the count the lists fold lazily; from it on the first fold makes them dense.
  struct Case {
    uint64_t lists;  // value lists of the problem, about half of its B128 lists
    uint32_t tag_after_fold;
  };
  for (const Case& c : {Case{1023, source_tag::LAZY_VALUES}, Case{1024, source_tag::DENSE}}) {
    SCOPED_TRACE(c.lists);
    Rng rng(c.lists);
    ManyLists m;
    // 256 rows: the first folds run whole batches of 64 outputs, the last ones single pairs.
    build_many_lists(m, 2 * (c.lists - 1), 8, rng);  // and the balancing value list
    const SumcheckProblem& p = m.problem;
    ASSERT_EQ(p.sources[2].tag, PolyVariant::TAG_SCALED_EQ);

    SumcheckState st(p);
    const B128 r = rng.b128();
    const std::vector<std::vector<B128>> tables = sumcheck_ref::dense_sources(p);
    st.fold(r);
    // Sources 0, 1 and the balancing one are value lists, 3 and 4 columns (always dense).
    for (size_t f : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, m.balancing}) {
      const bool value_list = f < 2 || f == m.balancing;
      EXPECT_EQ(st.sources()[f].tag, value_list ? c.tag_after_fold : source_tag::DENSE)
          << "source " << f;
      const std::vector<B128> folded = sumcheck_ref::fold_table(tables[f], r);
      for (uint64_t x = 0; x < folded.size(); ++x)
        EXPECT_EQ(source_entry(st.sources(), st.pending_tensor(), f, x), folded[x])
            << "source " << f << " entry " << x;
    }

    const auto one = sumcheck_test::run_in(1, p);
    sumcheck_test::expect_matches_reference(p, one.first, nullptr);
    const auto four = sumcheck_test::run_in(4, p);
    sumcheck_test::expect_same(one.first, four.first);
    EXPECT_EQ(one.second, four.second);
  }
}

// A wide problem whose folds visit their sources on the pool: value lists that stay lazy and
// B32 bit sources, grouped and (repeated bits) alone, all materialised at one later fold, with
// rounds between in which no source changes form. Every pool size gives the reference's
// rounds.
TEST(DenseList, WideFoldsFollowTheReferenceOnEveryPool) {
  Rng rng(77);
  ManyLists m;
  build_many_lists(m, 1200, 8, rng);  // 600 value lists: fewer than make them dense at once
  SumcheckProblem p = m.problem;
  p.delayed_rounds = 3;
  const uint64_t rows = uint64_t{1} << p.num_vars;
  std::deque<std::vector<uint32_t>> columns;
  const uint64_t partners = p.sources.size();
  for (int c = 0; c < 20; ++c) {
    std::vector<uint32_t>& col = columns.emplace_back(rows);
    for (uint32_t& e : col) e = static_cast<uint32_t>(rng.next());
    for (unsigned b = 0; b < 52; ++b) {  // bits 0 .. 31, then 20 repeats that stay alone
      const unsigned bit = b < 32 ? b : static_cast<unsigned>(rng.below(32));
      p.sources.push_back(PolyVariant::ExpandBit(ColumnType::B32, bit, col.data(), rows));
      // A term outside the eq part, with a list or a column (not the eq source).
      uint64_t partner = rng.below(partners);
      if (partner == *p.eq_source) partner = 0;
      p.terms.push_back(SumcheckTerm{rng.b128(), {p.sources.size() - 1, partner}});
    }
  }
  std::optional<SumcheckOutput> first;
  test_support::for_each_pool_size([&](size_t threads) {
    const auto run = sumcheck_test::run_in(threads, p);
    if (!first) {
      sumcheck_test::expect_matches_reference(p, run.first, nullptr);
      first = run.first;
    } else {
      sumcheck_test::expect_same(*first, run.first);
    }
  });
}

}  // namespace
}  // namespace zintra
