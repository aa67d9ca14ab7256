// Config: the proof parameters decoded from the bundle. The values are taken as they stand;
// the phases that use them enforce their limits.
#pragma once

#include <cstdint>

#include "pcs/code_params.h"

namespace zintra {

struct Config {
  uint64_t num_queries = 0;
  uint64_t ldt_support_size = 0;
  uint64_t min_security_bits = 0;  // 0: no minimum
  uint64_t outer_queries = 0;
  bool zero_knowledge = false;

  CodeParams code_params() const {
    return {num_queries, ldt_support_size, min_security_bits, outer_queries, zero_knowledge};
  }
};

}  // namespace zintra
