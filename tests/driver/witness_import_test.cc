/*
 * Checks how import_witness_columns turns a caller's column records into a ColumnTrace: which
 * fault it reports when there are several, and that an accepted trace borrows the caller's memory
 * without copying or changing it. The tests build records with col() over a shared aligned buffer,
 * where the offset given to at() decides the alignment. A result must be ok before its trace is
 * taken, since trace() aborts on a failed import. The caller's memory has to stay in place for as
 * long as the trace is used.
 */
#include "driver/witness_import.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace zintra {
namespace {

// Caller memory: 16-byte aligned, every byte 0 or 1 so any column of it is also a valid Bit
// column; bad_bits[k] is a Bit column of 4 rows with one non-binary byte.
alignas(16) uint8_t g_data[256];
alignas(16) uint8_t g_bad_bits[4][4] = {
    {0, 1, 1, 2}, {0x80, 0, 0, 0}, {1, 1, 0xff, 1}, {0, 0xfe, 0, 0}};

// Fills the buffer during static initialization, before a test runs. The formula gives 1 where i %
// 3 is 1 and 0 elsewhere: i = 1 gives 6 % 3 == 0, so the byte is 1, and i = 2 gives 11 % 3 == 2,
// so it is 0.
struct Init {
  Init() {
    for (size_t i = 0; i < sizeof g_data; ++i) g_data[i] = (i * 5 + 1) % 3 == 0;
  }
} g_init;

// Takes the type as a raw byte, so that types the importer does not know can be passed too. Fields
// not set here are zero.
ZintraWitnessColumn col(uint8_t type, size_t rows, const void* data) {
  ZintraWitnessColumn c{};
  c.col_type = type;
  c.num_rows = rows;
  c.data = data;
  return c;
}
// Since the buffer is 16-byte aligned, the offset alone sets the alignment: at(4) suits 4-byte
// elements but not 8-byte ones, and at(8) not 16-byte ones.
const uint8_t* at(size_t offset) { return g_data + offset; }

// Pins the order of checks by giving most records more than one fault. The table height comes
// first, as a power of two and then against the limit. Each column then goes through null pointer,
// row count, type, alignment and Bit scan, and is finished before the next one starts. The order
// matters for memory access too: a scan that ran before the height or row count check would read
// past the 4-byte buffers.
TEST(WitnessImportTest, FirstFailureInCheckOrder) {
  // A column that passes, placed first so that the fault sits at a later index and the column
  // number in the message is tested.
  const auto ok_b32 = col(3, 4, at(16));
  // Here num_rows is the height of the table, while each record carries its own row count; the two
  // differ in the cases about row counts.
  struct Case {
    const char* name;
    uint64_t num_rows;
    std::vector<ZintraWitnessColumn> records;
    int32_t code;
    const char* message;
  } cases[] = {
      {"zero rows", 0, {}, 1, "num_rows must be a non-zero power of two"},
      {"six rows", 6, {}, 1, "num_rows must be a non-zero power of two"},
      {"all ones", UINT64_MAX, {}, 1, "num_rows must be a non-zero power of two"},
      {"rows before records",
       6,
       {col(9, 8, nullptr)},
       1,
       "num_rows must be a non-zero power of two"},
      {"one row past the limit is not a power of two",
       (uint64_t{1} << 24) + 1,
       {},
       1,
       "num_rows must be a non-zero power of two"},
      {"twice the limit",
       uint64_t{1} << 25,
       {},
       1,
       "num_rows 33554432 exceeds the maximum table height 16777216"},
      {"2^63 rows",
       uint64_t{1} << 63,
       {},
       1,
       "num_rows 9223372036854775808 exceeds the maximum table height 16777216"},
      {"the height before any record: 2^36 rows over a 4-row buffer",
       uint64_t{1} << 36,
       {col(0, uint64_t{1} << 36, g_bad_bits[0]), col(9, 8, nullptr)},
       1,
       "num_rows 68719476736 exceeds the maximum table height 16777216"},
      {"null before row count",
       4,
       {ok_b32, ok_b32, col(4, 8, nullptr)},
       1,
       "chiplet_witness[2]: column 2: data pointer is null"},
      {"row count before type",
       4,
       {ok_b32, col(9, 8, at(1))},
       3,
       "chiplet_witness[2]: column 1: num_rows 8 != table num_rows 4"},
      {"type before alignment",
       4,
       {col(6, 4, at(1))},
       4,
       "chiplet_witness[2]: column 0: unknown col_type 6"},
      {"type byte 255",
       4,
       {col(255, 4, at(0))},
       4,
       "chiplet_witness[2]: column 0: unknown col_type 255"},
      {"B16 alignment",
       4,
       {col(2, 4, at(1))},
       2,
       "chiplet_witness[2]: column 0: pointer not aligned to 2 bytes"},
      {"B32 alignment",
       4,
       {col(3, 4, at(2))},
       2,
       "chiplet_witness[2]: column 0: pointer not aligned to 4 bytes"},
      {"B64 alignment",
       4,
       {col(4, 4, at(4))},
       2,
       "chiplet_witness[2]: column 0: pointer not aligned to 8 bytes"},
      {"B128 alignment",
       4,
       {col(5, 4, at(8))},
       2,
       "chiplet_witness[2]: column 0: pointer not aligned to 16 bytes"},
      {"Bit 2 in the last row",
       4,
       {col(0, 4, g_bad_bits[0])},
       1,
       "chiplet_witness[2]: column 0: Bit column contains non-binary value"},
      {"Bit high bit only",
       4,
       {ok_b32, col(0, 4, g_bad_bits[1])},
       1,
       "chiplet_witness[2]: column 1: Bit column contains non-binary value"},
      {"Bit 0xff",
       4,
       {col(0, 4, g_bad_bits[2])},
       1,
       "chiplet_witness[2]: column 0: Bit column contains non-binary value"},
      {"Bit 0xfe",
       4,
       {col(0, 4, g_bad_bits[3])},
       1,
       "chiplet_witness[2]: column 0: Bit column contains non-binary value"},
      {"row count before Bit scan",
       4,
       {col(0, 8, g_bad_bits[0])},
       3,
       "chiplet_witness[2]: column 0: num_rows 8 != table num_rows 4"},
      {"column 0 alignment before column 1 scan",
       4,
       {col(3, 4, at(2)), col(0, 4, g_bad_bits[0])},
       2,
       "chiplet_witness[2]: column 0: pointer not aligned to 4 bytes"},
      {"column 0 scan before column 1 null",
       4,
       {col(0, 4, g_bad_bits[0]), col(0, 4, nullptr)},
       1,
       "chiplet_witness[2]: column 0: Bit column contains non-binary value"},
      {"scan between earlier and later columns",
       4,
       {ok_b32, col(0, 4, g_bad_bits[2]), col(7, 4, at(0))},
       1,
       "chiplet_witness[2]: column 1: Bit column contains non-binary value"},
      {"B8 and Bit at odd addresses pass",
       4,
       {col(1, 4, at(1)), col(0, 4, at(3)), col(9, 4, at(0))},
       4,
       "chiplet_witness[2]: column 2: unknown col_type 9"},
  };
  // Every column's message names its table (here the third chiplet witness); the table's own
  // height messages need no name of a column.
  for (const auto& c : cases) {
    // The table name passed in is used as the prefix of the column messages and is absent from
    // those about the height.
    ImportResult r = import_witness_columns(c.records, c.num_rows, "chiplet_witness[2]");
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
}

// Each type sits at an offset with just the alignment it needs, such as 2 for the two-byte type
// and 4 for the four-byte type, so a stricter check would reject a record here.
TEST(WitnessImportTest, ViewsPointAtCallerBytes) {
  const std::vector<ZintraWitnessColumn> records = {
      col(0, 8, at(3)), col(1, 8, at(1)), col(2, 8, at(2)),
      col(3, 8, at(4)), col(4, 8, at(8)), col(5, 8, at(16)),
  };
  // The copy is taken before the import and compared after the inner scope has ended, so a change
  // made while releasing the result would be caught as well.
  const std::vector<uint8_t> before(g_data, g_data + sizeof g_data);
  {
    ImportResult r = import_witness_columns(records, 8, "main_witness");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.code(), ZINTRA_OK);
    const ColumnTrace& t = r.trace();
    // The height is held as its base-2 logarithm: 8 rows give 3.
    EXPECT_EQ(t.num_vars(), 3u);
    EXPECT_FALSE(t.wipe());
    ASSERT_EQ(t.num_columns(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const ColumnData& c = t.column(i);
      EXPECT_TRUE(c.is_borrowed());
      // Pointer equality is what proves that no copy was made; equal contents would not.
      EXPECT_EQ(c.data(), records[i].data);
      EXPECT_EQ(static_cast<uint8_t>(c.col_type()), records[i].col_type);
      EXPECT_EQ(c.len(), 8u);
    }
  }
  EXPECT_EQ(std::vector<uint8_t>(g_data, g_data + sizeof g_data), before);
}

// Without columns, the trace can take its height only from the argument. Both ends of the allowed
// range are tried, one row and the limit itself.
TEST(WitnessImportTest, EmptyWitnessAndSmallestHeight) {
  for (uint64_t rows : {uint64_t{1}, uint64_t{ZINTRA_MAX_TABLE_ROWS}}) {
    ImportResult r = import_witness_columns({}, rows, "main_witness");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.trace().num_rows(), rows);
    EXPECT_EQ(r.trace().num_columns(), 0u);
  }
  ImportResult one = import_witness_columns(std::vector{col(5, 1, at(0))}, 1, "main_witness");
  ASSERT_TRUE(one.ok());
  // One row is 2 to the power 0, so a trace without variables is valid.
  EXPECT_EQ(one.trace().num_vars(), 0u);
}

TEST(WitnessImportTest, ReadOnlyCallerPages) {
  // Any write into the caller's columns, during the import or the release, faults.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(mem);
  // Makes the second column fill the upper half of the page exactly. With 4096-byte pages, rows is
  // 128, and 128 elements of 16 bytes take 2048 bytes from offset 2048 to the page's end.
  const size_t rows = page / 32;
  // Only the first rows bytes form the Bit column and must be 0 or 1; the rest may hold other
  // values.
  for (size_t i = 0; i < page; ++i) bytes[i] = i < rows ? i % 2 : static_cast<uint8_t>(i * 13);
  // The page has to be filled before it is made read-only, as a later store would fault.
  ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
  {
    const std::vector<ZintraWitnessColumn> records = {col(0, rows, bytes),
                                                      col(5, rows, bytes + page / 2)};
    ImportResult r = import_witness_columns(records, rows, "main_witness");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.trace().column(1).data(), bytes + page / 2);
  }
  // Unmapped only after the inner scope has released the import, whose columns point into this
  // page.
  munmap(mem, page);
}

TEST(WitnessImportTest, TraceOfFailedImportAborts) {
  // Zero rows is the simplest failing input, as the height is refused even without columns.
  ImportResult r = import_witness_columns({}, 0, "main_witness");
  EXPECT_THROW(r.trace(), Abort);
}

}  // namespace
}  // namespace zintra
