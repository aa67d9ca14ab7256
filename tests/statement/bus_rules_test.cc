/*
 * Checks which bus endpoints the statement layer accepts and the exact error each rejected one
 * gets. Tables of cases build endpoints with small helpers, run one checker over them and compare
 * category and message with the expected pair. Some cases break two rules at once, which fixes the
 * order in which errors are reported. Row-index clocks are also compared with a brute-force
 * enumeration at small heights. The last tests turn a service schema into an endpoint spec and
 * check its slot rules.
 */
#include "statement/bus_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "statement/service.h"
#include "statement_builders.h"

namespace zintra {
namespace {

using namespace statement_test;

constexpr const char* WIDE =
    "row-index clock wider than 8 bytes; the row-index MLE folds at most 8 and truncates the "
    "rest silently";
constexpr const char* NO_CLOCK =
    "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give a "
    "raw spec a RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the AIR "
    "constraint that forces per-row uniqueness";
constexpr const char* BOTH =
    "permutation bus carries both a clock source and a clock_waiver; pick one shape";
constexpr const char* LOOKUP_WAIVER =
    "lookup bus carries a clock_waiver; waivers only apply to Permutation kind, drop the "
    ".with_clock_waiver(...) call";
constexpr const char* EMPTY_WAIVER =
    "permutation bus has an empty clock_waiver; provide a non-empty reason citing the "
    "load-bearing AIR constraint";
constexpr const char* SHORT_WAIVER =
    "permutation bus has an under-specified clock_waiver; the reason must be at least 32 chars "
    "and cite a file/line of the load-bearing AIR constraint";
constexpr const char* NO_CITATION =
    "permutation bus clock_waiver lacks a 'see <path>' citation; waiver text must start with "
    "'see ' followed by the file path of the load-bearing AIR constraint";

// A missing waiver and an empty one are different inputs: nullopt leaves the spec without a
// waiver, while "" attaches an empty one that the clock check has to judge.
PermutationCheckSpec spec_of(std::vector<BusSource> sources, BusKind kind,
                             std::optional<std::string> waiver = std::nullopt) {
  PermutationCheckSpec s = endpoint("b", std::move(sources), kind).spec;
  return waiver ? with_clock_waiver(std::move(s), *waiver) : s;
}

// A clocked endpoint of bus "b" with the given selector and receive selector.
PermutationCheck with(std::optional<uint64_t> sel, std::optional<uint64_t> recv,
                      std::vector<BusSource> sources = {le_bytes_source(1)}) {
  PermutationCheck pc = endpoint("b", std::move(sources), BusKind::Permutation, sel);
  pc.spec.recv_selector = recv;
  return pc;
}

TEST(BusClockTest, ClockShapes) {
  const BusKind P = BusKind::Permutation;
  const BusKind L = BusKind::Lookup;
  // The text up to the padding has 25 characters and the padding adds 7, giving the shortest
  // waiver length the check accepts. The 31-byte case is cut from this string, so the count must
  // hold.
  const std::string w32 = "see src/chiplets/x.cc:12 " + std::string(7, 'u');
  ASSERT_EQ(w32.size(), 32u);
  // Both variants keep the length at 32 and damage just the leading "see ", so the length rule
  // passes and the citation rule has to reject them.
  std::string capital = w32;
  capital[0] = 'S';
  std::string no_space = w32;
  no_space[3] = '_';
  // A null message means the spec is accepted. Where two rules are broken, the width error comes
  // before the waiver errors, and a waiver on a lookup bus is reported before its emptiness or a
  // clock beside it. Byte counts run from 1 to 8 but byte indices from 0 to 7, so 8 fits one
  // source and not the other.
  struct Case {
    const char* name;
    PermutationCheckSpec spec;
    const char* message;
  } cases[] = {
      {"le bytes 0", spec_of({le_bytes_source(0)}, P), WIDE},
      {"le bytes 9", spec_of({le_bytes_source(9)}, P), WIDE},
      {"le bytes 1", spec_of({le_bytes_source(1)}, P), nullptr},
      {"le bytes 8", spec_of({le_bytes_source(8)}, P), nullptr},
      {"row byte 7", spec_of({row_byte_source(7)}, P), nullptr},
      {"row byte 8", spec_of({row_byte_source(8)}, P), WIDE},
      {"width on lookup", spec_of({column_source(0), row_byte_source(8)}, L), WIDE},
      {"width before waiver", spec_of({le_bytes_source(9)}, P, ""), WIDE},
      {"emit rank alone", spec_of({emit_source(EmitSide::Requester)}, P), nullptr},
      {"permutation without clock", spec_of({column_source(0)}, P), NO_CLOCK},
      {"permutation without sources", spec_of({}, P), NO_CLOCK},
      {"lookup without clock", spec_of({column_source(0)}, L), nullptr},
      {"clock and waiver", spec_of({le_bytes_source(2)}, P, w32), BOTH},
      {"lookup clock and waiver", spec_of({row_byte_source(0)}, L, w32), LOOKUP_WAIVER},
      {"lookup empty waiver", spec_of({column_source(0)}, L, ""), LOOKUP_WAIVER},
      {"empty waiver", spec_of({column_source(0)}, P, ""), EMPTY_WAIVER},
      {"31 bytes", spec_of({column_source(0)}, P, w32.substr(0, 31)), SHORT_WAIVER},
      {"32 bytes", spec_of({column_source(0)}, P, w32), nullptr},
      {"capital See", spec_of({column_source(0)}, P, capital), NO_CITATION},
      {"no space", spec_of({column_source(0)}, P, no_space), NO_CITATION},
  };
  for (const Case& c : cases) {
    Outcome want = c.message ? Outcome{"logup_bus", c.message} : OK;
    EXPECT_EQ(outcome(check_bus_clock(c.spec)), want) << c.name;
  }
}

TEST(BusClockTest, WaiverIsReplaced) {
  PermutationCheckSpec s =
      with_clock_waiver(spec_of({column_source(0)}, BusKind::Permutation), "a");
  // The second call must overwrite the first reason, not join to it or be ignored; "ab" or "a"
  // would fail here.
  s = with_clock_waiver(std::move(s), "b");
  EXPECT_EQ(s.clock_waiver, "b");
}

constexpr const char* REPEATS =
    "permutation bus row-index clock repeats within the table height; its RowIndexLeBytes and "
    "RowIndexByte sources must reach every byte of the row index below the height, else a tuple "
    "sent an even number of times cancels on the bus";

// Whether the row-index sources of `spec` tag each of 2^n rows (n <= 17) differently: every
// row's values, three 18-bit fields of one key, sorted and compared.
bool rows_distinct_by_brute_force(const PermutationCheckSpec& spec, uint64_t n) {
  // With n at most 17, a row number is below 131072 and fits in 18 bits, so three fields take 54
  // bits of the key. A fourth source would run past 64 bits and could make different rows look
  // alike.
  std::vector<uint64_t> keys;
  for (uint64_t x = 0; x < (uint64_t{1} << n); ++x) {
    uint64_t key = 0, shift = 0;
    for (const BusSource& s : spec.sources) {
      // Other source kinds stay at 0 in every row, so a plain column never helps to tell rows
      // apart, though it still uses up one field.
      uint64_t v = 0;
      if (auto* le = s.source.as<SourceKind::RowIndexLeBytes>()) {
        // Three bytes already hold any row number here, so x is used unchanged; this also keeps a
        // count of 8 from shifting by 64 bits, which is undefined. With one byte, row 256 becomes
        // 0 and collides with row 0.
        v = le->byte_count >= 3 ? x : x % (uint64_t{1} << (8 * le->byte_count));
      } else if (auto* b = s.source.as<SourceKind::RowIndexByte>()) {
        v = (x >> (8 * b->byte_index)) & 0xff;
      }
      key |= v << shift;
      shift += 18;
    }
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

TEST(BusClockHeightTest, RowIndexClocksReachEveryByteOfTheRowIndex) {
  const BusKind P = BusKind::Permutation;
  // Gaps matter, not just the number of bytes: byte 0 with byte 2 tells 256 rows apart but fails
  // at 512, where rows 0 and 256 differ only in the absent byte 1.
  const std::vector<std::vector<BusSource>> clocks = {
      {le_bytes_source(1)},
      {le_bytes_source(2)},
      {le_bytes_source(3)},
      {row_byte_source(0)},
      {row_byte_source(1)},
      {row_byte_source(1), row_byte_source(0)},
      {le_bytes_source(1), row_byte_source(1)},
      {le_bytes_source(1), row_byte_source(2)},
      {row_byte_source(0), row_byte_source(2)},
      {column_source(0), le_bytes_source(2), row_byte_source(2)},
  };
  for (const std::vector<BusSource>& clock : clocks) {
    const PermutationCheckSpec spec = spec_of(clock, P);
    // The range crosses both byte boundaries: n = 9 is the first height that needs byte 1, and n =
    // 17 the first that needs byte 2. At n = 0 there is a single row, so nothing can repeat.
    for (uint64_t n = 0; n <= 17; ++n) {
      const Outcome want =
          rows_distinct_by_brute_force(spec, n) ? OK : Outcome{"logup_bus", REPEATS};
      EXPECT_EQ(outcome(check_bus_clock_height(spec, n)), want)
          << clock.size() << " sources, n " << n;
    }
  }

  const std::string waiver = "see src/chiplets/x.cc:12 the row is unique";
  // These answers are worked out by hand, as the tallest heights cannot be enumerated. Seven bytes
  // hold 56 bits, so 2^57 rows must repeat. Endpoints with ranks, a waiver or no sources pass
  // because this check leaves them alone; check_bus_clock is what rejects a permutation without
  // sources.
  const struct {
    const char* name;
    PermutationCheckSpec spec;
    uint64_t num_vars;
    bool ok;
  } cases[] = {
      {"eight bytes at 2^63 rows", spec_of({le_bytes_source(8)}, P), 63, true},
      {"seven bytes at 2^57 rows", spec_of({le_bytes_source(7)}, P), 57, false},
      {"bytes 0 to 7 at 2^64 rows",
       spec_of({row_byte_source(7), row_byte_source(6), row_byte_source(5), row_byte_source(4),
                row_byte_source(3), row_byte_source(2), row_byte_source(1), row_byte_source(0)},
               P),
       64, true},
      {"a byte index past the row index", spec_of({row_byte_source(8)}, P), 1, false},
      {"a lookup repeats freely", spec_of({le_bytes_source(1)}, BusKind::Lookup), 12, true},
      {"ranks have rules of their own",
       spec_of({emit_source(EmitSide::Requester), le_bytes_source(1)}, P), 12, true},
      {"a waived endpoint has no clock", spec_of({column_source(0)}, P, waiver), 12, true},
      {"an endpoint without sources", spec_of({}, P), 12, true},
  };
  for (const auto& c : cases) {
    const Outcome want = c.ok ? OK : Outcome{"logup_bus", REPEATS};
    EXPECT_EQ(outcome(check_bus_clock_height(c.spec, c.num_vars)), want) << c.name;
  }

  // Every endpoint of a table is checked, the later ones too.
  const std::vector<PermutationCheck> table = {endpoint("a", {le_bytes_source(2)}),
                                               endpoint("b", {le_bytes_source(1)})};
  // One byte is enough for 256 rows. At 512 the two-byte clock of "a" still holds, but "b" gives
  // rows 0 and 256 the same tag, so the error can come only from the second endpoint.
  EXPECT_EQ(outcome(check_bus_clock_height(table, 8)), OK);
  EXPECT_EQ(outcome(check_bus_clock_height(table, 9)), (Outcome{"logup_bus", REPEATS}));
}

TEST(BusSelectorsTest, SelectorsMustBePinnedAndCommitted) {
  constexpr const char* WITNESS =
      "bus selector or clock phase reads a witness column; every selector, recv_selector and "
      "PhaseColumn must be None or a member of the table's fixed_columns";
  constexpr const char* SUBSTITUTED =
      "bus selector or clock phase is pinned to a substituted shape; FirstRow/LastRow/Custom "
      "replace the committed column with a virtual poly the bus cannot read; pin with Cadence, "
      "Segments, Periodic, Sparse or Dense";
  constexpr const char* PAIRED = "paired bus has recv_selector without send selector";
  // Columns 1 and 4 have pins a selector may use, 2 and 3 have shapes it may not, and columns such
  // as 0 and 9 have no pin and so count as witness columns.
  const std::vector<FixedColumn> fixed_columns = {
      fixed(1, dense({{}})),
      fixed(2, {FixedShape::Custom{{true}}}),
      fixed(3, {FixedShape::FirstRow{}}),
      fixed(3, dense({{}})),  // the first pin of column 3 decides
      fixed(4, cadence(1, 1, 0, field_values({1}))),
  };
  // A receive selector without a send selector is reported before its column's pin is looked at,
  // selectors come before phase sources, and the first endpoint's error wins over the second's.
  // The phase case lists the valid column 4 first, so the bad column 0 is found only if the scan
  // goes on.
  struct Case {
    const char* name;
    std::vector<PermutationCheck> endpoints;
    const char* message;
  } cases[] = {
      {"no selector", {with(std::nullopt, std::nullopt)}, nullptr},
      {"dense selector", {with(1, std::nullopt)}, nullptr},
      {"cadence selector and recv", {with(4, 1)}, nullptr},
      {"custom selector", {with(2, std::nullopt)}, SUBSTITUTED},
      {"first pin decides", {with(3, std::nullopt)}, SUBSTITUTED},
      {"witness selector", {with(0, std::nullopt)}, WITNESS},
      {"witness recv", {with(1, 9)}, WITNESS},
      {"recv without selector", {with(std::nullopt, 9)}, PAIRED},
      {"paired check first in an endpoint", {with(std::nullopt, 2)}, PAIRED},
      {"phase column",
       {with(std::nullopt, std::nullopt, {phase_source(4), phase_source(0)})},
       WITNESS},
      {"selector before phase", {with(2, std::nullopt, {phase_source(0)})}, SUBSTITUTED},
      {"endpoints in order", {with(0, std::nullopt), with(std::nullopt, 1)}, WITNESS},
  };
  for (const Case& c : cases) {
    Outcome want = c.message ? Outcome{"logup_bus", c.message} : OK;
    EXPECT_EQ(outcome(check_bus_selectors(c.endpoints, fixed_columns)), want) << c.name;
  }
}

TEST(BusSourceColumnsTest, IndicesBelowWidth) {
  // The width is 4 throughout, so 3 is the last valid index, and one bad member fails a whole
  // column list. The 100 given to the row-index sources is a byte count or byte index, not a
  // column, so it passes here; check_bus_clock limits it.
  struct Case {
    BusSource source;
    bool ok;
  } cases[] = {
      {column_source(3), true},
      {column_source(4), false},
      {phase_source(3), true},
      {phase_source(4), false},
      {columns_source({}), true},
      {columns_source({0, 3}), true},
      {columns_source({3, 4}), false},
      {le_bytes_source(100), true},
      {row_byte_source(100), true},
      {constant_source({}), true},
      {emit_source(EmitSide::Responder), true},
  };
  for (const Case& c : cases) {
    Outcome want = c.ok ? OK : Outcome{"circuit", "bus source column out of range"};
    EXPECT_EQ(outcome(check_bus_source_columns(c.source, 4)), want);
  }
}

TEST(BusColumnsTest, SelectorsThenSourcesOfEachEndpointBelowTheWidth) {
  const Outcome SELECTOR{"logup_bus", "bus selector column out of range"};
  const Outcome SOURCE{"circuit", "bus source column out of range"};
  // Selectors are checked before sources within an endpoint, but one endpoint is finished before
  // the next begins. That is why source 9 of the first endpoint is reported ahead of selector 9 of
  // the second.
  struct Case {
    const char* name;
    std::vector<PermutationCheck> endpoints;
    Outcome want;
  } cases[] = {
      {"last columns", {with(3, 3, {column_source(3), columns_source({0, 3})})}, OK},
      {"no endpoints", {}, OK},
      {"selector", {with(4, std::nullopt, {})}, SELECTOR},
      {"receive selector", {with(0, 4, {})}, SELECTOR},
      {"source", {with(std::nullopt, std::nullopt, {phase_source(4)})}, SOURCE},
      {"selector before the sources", {with(4, std::nullopt, {column_source(4)})}, SELECTOR},
      {"second endpoint",
       {with(0, 1, {}), with(std::nullopt, std::nullopt, {columns_source({5})})},
       SOURCE},
      {"first endpoint first",
       {with(std::nullopt, std::nullopt, {column_source(9)}), with(9, std::nullopt, {})},
       SOURCE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_bus_columns(c.endpoints, 4)), c.want) << c.name;
}

TEST(BusIdsTest, GraphicBytesAndOneKindPerBus) {
  constexpr const char* NON_GRAPHIC =
      "bus_id has a non-graphic byte; bus ids must be graphic ASCII (0x21..=0x7E). A space, "
      "zero-width, or homoglyph byte forges a visually identical second bus that balances on its "
      "own";
  constexpr const char* MIXED =
      "bus_id has mixed BusKind across endpoints; all endpoints must agree on Permutation or "
      "Lookup";
  const BusKind P = BusKind::Permutation;
  const BusKind L = BusKind::Lookup;
  // The samples sit next to the limits: "~" is 0x7E and passes, while a space (0x20) and DEL
  // (0x7F) fail. An empty id has no byte to reject. In the last case a bad byte in a later id wins
  // over an earlier mixed pair, so the byte rule has to cover all ids before kinds are compared.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, BusKind>> ids;
    const char* message;
  } cases[] = {
      {"tilde", {{"a~", P}}, nullptr},
      {"space", {{"a b", P}}, NON_GRAPHIC},
      {"del", {{"a\x7f", P}}, NON_GRAPHIC},
      {"high byte", {{"\xc3\xa9", P}}, NON_GRAPHIC},
      {"empty", {{"", P}}, nullptr},
      {"mixed", {{"a", P}, {"a", L}}, MIXED},
      {"distinct", {{"a", P}, {"b", L}}, nullptr},
      {"bad byte after mixed pair", {{"a", P}, {"a", L}, {"c\x01", P}}, NON_GRAPHIC},
  };
  for (const Case& c : cases) {
    std::vector<PermutationCheck> storage;
    for (const auto& [id, kind] : c.ids) storage.push_back(endpoint(id, {}, kind));
    // Pointers are taken in a second loop, once storage has stopped growing; a push_back that
    // reallocates would leave earlier ones dangling.
    std::vector<const PermutationCheck*> endpoints;
    for (const PermutationCheck& pc : storage) endpoints.push_back(&pc);
    Outcome want = c.message ? Outcome{"logup_bus", c.message} : OK;
    EXPECT_EQ(outcome(check_bus_ids(endpoints)), want) << c.name;
  }
}

TEST(ServiceTest, SchemaBecomesSpec) {
  const B128 k(0x1234, 0x5);
  Service s{{{ServiceSlot::Value{"alpha"}},
             {ServiceSlot::Constant{k, "tag"}},
             {ServiceSlot::EmitRank{}},
             {ServiceSlot::Value{"beta"}}},
            "int_arith_link",
            BusKind::Permutation};
  // Value slots take these columns in schema order, while constant and rank slots use none:
  // "alpha" gets 7 and "beta", three slots later, gets 3.
  const uint64_t cols[] = {7, 3};
  PermutationCheckSpec spec = s.responder_spec(cols, 11).value();
  EXPECT_EQ(spec.selector, 11u);
  EXPECT_FALSE(spec.recv_selector);
  EXPECT_FALSE(spec.clock_waiver);
  EXPECT_EQ(spec.kind, BusKind::Permutation);
  ASSERT_EQ(spec.sources.size(), 4u);
  EXPECT_EQ(spec.sources[0].source.as<SourceKind::Column>()->col, 7u);
  EXPECT_EQ(spec.sources[0].challenge_label, "alpha");
  EXPECT_EQ(spec.sources[1].source.as<SourceKind::Constant>()->value, k);
  EXPECT_EQ(spec.sources[1].challenge_label, "tag");
  EXPECT_EQ(spec.sources[2].source.as<SourceKind::EmitRank>()->side, EmitSide::Responder);
  EXPECT_EQ(spec.sources[2].challenge_label, "kappa_emit_rank");
  EXPECT_EQ(spec.sources[3].source.as<SourceKind::Column>()->col, 3u);
  // The rank alone serves as the clock, so this spec passes with neither a row-index source nor a
  // waiver.
  EXPECT_TRUE(check_bus_clock(spec).ok());
  PermutationCheckSpec req = s.bus_spec(cols, EmitSide::Requester, 0).value();
  EXPECT_EQ(req.sources[2].source.as<SourceKind::EmitRank>()->side, EmitSide::Requester);
}

TEST(ServiceTest, SchemaErrors) {
  constexpr const char* RANKS =
      "Permutation schema needs exactly one EmitRank slot; Lookup schema must have none";
  constexpr const char* VALUES = "value column count does not match the schema's Value slots";
  const ServiceSlot value{ServiceSlot::Value{"v"}};
  const ServiceSlot rank{ServiceSlot::EmitRank{}};
  const BusKind P = BusKind::Permutation;
  const BusKind L = BusKind::Lookup;
  // Slot rules come before column counts: two ranks with one column break both, and the rank error
  // is expected. An empty schema is valid for a lookup but not for a permutation, which needs its
  // one rank.
  struct Case {
    const char* name;
    std::vector<ServiceSlot> slots;
    BusKind kind;
    std::vector<uint64_t> cols;
    const char* message;
  } cases[] = {
      {"two ranks before column mismatch", {rank, rank}, P, {1}, RANKS},
      {"permutation without rank", {value}, P, {1}, RANKS},
      {"lookup with rank", {value, rank}, L, {1}, RANKS},
      {"too few columns", {value, value, rank}, P, {1}, VALUES},
      {"too many columns", {value, rank}, P, {1, 2}, VALUES},
      {"empty lookup", {}, L, {}, nullptr},
      {"empty lookup with a column", {}, L, {1}, VALUES},
      {"empty permutation", {}, P, {}, RANKS},
      {"lookup values", {value}, L, {4}, nullptr},
  };
  for (const Case& c : cases) {
    Service s{c.slots, "svc", c.kind};
    auto r = s.responder_spec(c.cols, 0);
    Outcome want = c.message ? Outcome{"service", c.message} : OK;
    EXPECT_EQ(outcome(r), want) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->sources.size(), c.slots.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zintra
