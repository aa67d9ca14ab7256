/*
 * Maps a path to the fixed lower-case name that abort messages use; values outside the enum give
 * "unknown".
 */
#include "core/isa_dispatch.h"

namespace zintra {

const char* isa_path_name(IsaPath path) {
  switch (path) {
    case IsaPath::Portable:
      return "portable";
    case IsaPath::Pclmul:
      return "pclmul";
    case IsaPath::Avx2:
      return "avx2";
    case IsaPath::Neon:
      return "neon";
    case IsaPath::AesNi:
      return "aesni";
  }
  return "unknown";
}

}  // namespace zintra
