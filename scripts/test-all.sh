#!/usr/bin/env bash
# Runs the whole test suite: native release, clang AddressSanitizer/UBSan with a bounded run of
# each fuzz target (bundle decoding, the whole prove call; ZINTRA_FUZZ_SECONDS each, default
# 60), clang ThreadSanitizer, and the aarch64 cross build under qemu. Installs nothing: when a
# dependency is missing it prints the set-up command and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --check all

jobs=$(nproc)
run_preset() {
  local p=$1
  echo "=== preset $p ==="
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
}

run_preset release
run_preset asan
for target in zintra_fuzz_bundle zintra_fuzz_prove; do
  echo "=== fuzz $target ==="
  bash scripts/fuzz.sh "build/asan/fuzz/$target" "${ZINTRA_FUZZ_SECONDS:-60}"
done
run_preset tsan
run_preset aarch64
