/*
 * Supplies the registry's built-in list, pairing the Keccak fingerprint with the factory and
 * kernel builder it stands for.
 */
#include "chiplets/builtin_entries.h"

#include "chiplets/keccak/keccak_chiplet.h"
#include "chiplets/keccak/keccak_kernel.h"

namespace zintra {
namespace {

// chiplet_fingerprint(keccak_chiplet_factory()).
constexpr Fingerprint KECCAK_KEY = {
    0xec, 0xd5, 0xdd, 0x6c, 0x16, 0x35, 0x00, 0x55, 0x2a, 0xe5, 0x9b, 0x3d, 0xd4, 0xaa, 0xb8, 0xeb,
    0x9f, 0xbc, 0x8e, 0xa4, 0xd6, 0x68, 0x65, 0xac, 0xda, 0x30, 0x1c, 0x4a, 0x3a, 0xda, 0x2e, 0x04};

}  // namespace

std::vector<BuiltinKernelEntry> builtin_kernel_entries() {
  std::vector<BuiltinKernelEntry> entries;
  // The lambda defers the factory call; the key is a stored constant, so it must be updated
  // whenever the Keccak definition changes.
  entries.push_back({KECCAK_KEY, {[] { return keccak_chiplet_factory(); }, keccak_kernel_builder}});
  return entries;
}

}  // namespace zintra
