#include "chiplets/builtin_entries.h"

namespace zintra {

std::vector<BuiltinKernelEntry> builtin_kernel_entries() {
  std::vector<BuiltinKernelEntry> entries;
  return entries;
}

}  // namespace zintra
