#!/usr/bin/env bash
# Runs the whole test suite: native release, clang AddressSanitizer/UBSan, clang
# ThreadSanitizer, and the aarch64 cross build under qemu. Installs the dependencies first
# when any is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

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
if [ -x build/asan/fuzz/zintra_fuzz_bundle ]; then
  echo "=== fuzz ==="
  bash scripts/fuzz.sh build/asan/fuzz/zintra_fuzz_bundle "${ZINTRA_FUZZ_SECONDS:-60}"
fi
echo "=== oneTBB with ThreadSanitizer ==="
bash scripts/build-tbb-tsan.sh
run_preset tsan
run_preset aarch64
