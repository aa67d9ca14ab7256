// A refused prove request: the C result code and the error record's message.
#pragma once

#include <cstdint>
#include <string>

namespace zintra {

struct DriverError {
  int32_t code;
  std::string message;
};

}  // namespace zintra
