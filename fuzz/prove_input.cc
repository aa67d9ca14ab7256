/*
 * Converts between a byte string and a ProveInput, and accepts any bytes without an error path.
 * One InputReader cursor passes through the whole parse, so fields must be read in the order the
 * serializer appends them to its InputWriter. In-range values survive serializing and parsing, but
 * bytes need not survive the reverse: an empty input parses to an empty ProveInput, which
 * serializes to six zero bytes.
 */
#include "prove_input.h"

#include <algorithm>

namespace zintra::fuzz {
namespace {

class InputReader {
 public:
  explicit InputReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // The cursor advances past the end too, where bytes count as zero: with only 0x05 left, uint(2)
  // returns 5.
  uint64_t uint(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i, ++pos_)
      if (pos_ < bytes_.size()) v |= uint64_t{bytes_[pos_]} << (8 * i);
    return v;
  }
  std::vector<uint8_t> bytes(uint64_t n) {
    const size_t from = std::min(pos_, bytes_.size());
    const size_t to = std::min<uint64_t>(from + n, bytes_.size());
    // Moves by the requested n, not by what was there: a length of 10 with 3 bytes left returns
    // those 3, and later reads give zeros.
    pos_ = from + n;
    return {bytes_.begin() + static_cast<ptrdiff_t>(from),
            bytes_.begin() + static_cast<ptrdiff_t>(to)};
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class InputWriter {
 public:
  void uint(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The length (cut to `width` bytes' range), then that many bytes.
  void bytes(std::span<const uint8_t> b, int width) {
    // `width` must stay below 8, since a 64-bit shift is undefined; width 2 caps n at 65,535.
    const uint64_t n = std::min<uint64_t>(b.size(), (uint64_t{1} << (8 * width)) - 1);
    uint(n, width);
    out_.insert(out_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
  }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

std::vector<FuzzColumn> read_columns(InputReader& r) {
  std::vector<FuzzColumn> cols(r.uint(1));
  for (FuzzColumn& c : cols) {
    c.col_type = static_cast<uint8_t>(r.uint(1));
    const uint64_t flags = r.uint(1);
    c.null_data = (flags & 1) != 0;
    c.misalign = static_cast<uint8_t>(flags >> 4);
    c.num_rows = static_cast<uint32_t>(r.uint(4));
    c.data = r.bytes(r.uint(2));
  }
  return cols;
}

void write_columns(InputWriter& w, const std::vector<FuzzColumn>& cols) {
  // Without the cut, 256 columns would write a count of 0 and their bytes would be parsed as the
  // fields that follow.
  const size_t n = std::min<size_t>(cols.size(), 255);
  w.uint(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const FuzzColumn& c = cols[i];
    w.uint(c.col_type, 1);
    // NULL data with misalign 3 gives 0x31; the mask keeps misalign within its four bits.
    w.uint((c.null_data ? 1u : 0u) | (uint64_t{c.misalign & 15u} << 4), 1);
    w.uint(c.num_rows, 4);
    w.bytes(c.data, 2);
  }
}

}  // namespace

ProveInput parse_prove_input(std::span<const uint8_t> bytes) {
  InputReader r(bytes);
  ProveInput in;
  in.bundle = r.bytes(r.uint(4));
  in.main = read_columns(r);
  in.chiplets.resize(r.uint(1));
  for (FuzzChiplet& ch : in.chiplets) {
    ch.null_columns = (r.uint(1) & 1) != 0;
    ch.num_rows = static_cast<uint32_t>(r.uint(4));
    ch.columns = read_columns(r);
  }
  return in;
}

std::vector<uint8_t> serialize_prove_input(const ProveInput& input) {
  InputWriter w;
  w.bytes(input.bundle, 4);
  write_columns(w, input.main);
  const size_t n = std::min<size_t>(input.chiplets.size(), 255);
  w.uint(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const FuzzChiplet& ch = input.chiplets[i];
    w.uint(ch.null_columns ? 1 : 0, 1);
    w.uint(ch.num_rows, 4);
    write_columns(w, ch.columns);
  }
  return w.take();
}

uint64_t fuzz_column_width(uint8_t col_type) {
  static constexpr uint64_t WIDTHS[] = {1, 1, 2, 4, 8, 16};
  return col_type < 6 ? WIDTHS[col_type] : 1;
}

}  // namespace zintra::fuzz
