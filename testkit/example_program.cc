#include "testkit/example_program.h"

namespace zintra::test {

BundleDesc bit_program(const std::vector<uint8_t>& bits) {
  constexpr uint8_t BIT = 0;  // ColumnType Bit
  const uint64_t rows = bits.size();
  BundleDesc d;
  d.name = "bits";
  d.num_columns = 1;
  d.column_layout = Bytes{BIT};
  // Nodes, children first: 0 = b, 1 = 1, 2 = b + 1, 3 = b * (b + 1).
  d.constraint_ast = ConstraintAstDesc{
      .nodes = std::vector<AstNodeDesc>{{.tag = 0, .col_index = 0},
                                        {.tag = 1, .const_value = B128(1, 0)},
                                        {.tag = 2, .left = 0, .right = 1},
                                        {.tag = 3, .left = 0, .right = 2}},
      .roots = std::vector<uint32_t>{3},
      .labels = std::vector<std::string>{"bit"}};
  d.num_rows = rows;
  d.main_trace = TraceDesc{.columns = std::vector<TraceColumnDesc>{{BIT, bits}}, .num_rows = rows};
  d.config = ConfigDesc{.num_queries = 256,
                        .ldt_support_size = 300,
                        .min_security_bits = 100,
                        .outer_queries = 16,
                        .zero_knowledge = 0};
  return d;
}

std::vector<uint8_t> example_bits() {
  std::vector<uint8_t> bits(1024);
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>((i * i + i / 3) % 2);
  return bits;
}

}  // namespace zintra::test
