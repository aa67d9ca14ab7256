// libFuzzer target: arbitrary bytes through bundle verification and, when they verify, decoding.
// Both must return (success or an error) for every input: an abort, a crash, a leak, a hang or
// runaway memory is a finding.
#include <cstddef>
#include <cstdint>

#include "statement/bundle_decode.h"
#include "statement/bundle_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zintra::AlignedBundle aligned({data, size});
  if (!zintra::verify_bundle(aligned.bytes()).ok()) return 0;
  zintra::Result<zintra::DecodedBundle> decoded = zintra::decode_bundle(aligned.bytes());
  (void)decoded.ok();
  return 0;
}
