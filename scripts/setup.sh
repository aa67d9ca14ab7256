#!/usr/bin/env bash
# Installs the Debian packages a task needs, by profile:
#   build   compiler, CMake, Ninja, FlatBuffers, the BLAKE3 sources: the library and the
#           example (the default profile)
#   test    build, plus GoogleTest, Google Benchmark, pkg-config, b3sum and valgrind (the
#           constant-time check): the release preset with its tests and benchmarks
#   asan    test, plus clang-14 with its sanitizer runtimes: the asan preset and the fuzz run
#   tsan    asan's packages: the tsan preset
#   cross   test, plus the aarch64 cross compiler, qemu and the arm64 libraries: the aarch64
#           preset. Installing the arm64 libraries upgrades the host's copies of the same
#           libraries to the arm64 versions, which must match.
#   all     every profile: what scripts/test-all.sh runs
# Usage: scripts/setup.sh [--check] [profile...]
# Checks first and changes nothing when everything is present; otherwise asks for root (sudo)
# and installs the missing parts. With --check it only reports: it prints the command that
# would install what is missing and exits 1.
set -euo pipefail

check_only=
profiles=()
for arg in "$@"; do
  case "$arg" in
    --check) check_only=1 ;;
    build | test | asan | tsan | cross | all) profiles+=("$arg") ;;
    *) echo "setup.sh: unknown profile '$arg' (build, test, asan, tsan, cross, all)" >&2; exit 2 ;;
  esac
done
[ ${#profiles[@]} -gt 0 ] || profiles=(build)

build_pkgs=(cmake ninja-build g++ libflatbuffers-dev flatbuffers-compiler librust-blake3-dev)
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev pkg-config b3sum valgrind)
sanitizer_pkgs=(clang-14 libclang-rt-14-dev llvm-14)
cross_pkgs=(g++-aarch64-linux-gnu qemu-user
            libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64 libflatbuffers-dev:arm64)

wanted=()
need_arm64=
add_profile() {
  case "$1" in
    build) wanted+=("${build_pkgs[@]}") ;;
    test) add_profile build; wanted+=("${test_pkgs[@]}") ;;
    asan) add_profile test; wanted+=("${sanitizer_pkgs[@]}") ;;
    tsan) add_profile asan ;;
    cross) add_profile test; wanted+=("${cross_pkgs[@]}"); need_arm64=1 ;;
    all) for p in build test asan tsan cross; do add_profile "$p"; done ;;
  esac
}
for p in "${profiles[@]}"; do add_profile "$p"; done

missing_pkgs() {
  local p seen=" "
  for p in "${wanted[@]}"; do
    case "$seen" in *" $p "*) continue ;; esac
    seen+="$p "
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

todo=()
if [ -n "$need_arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  todo+=("the arm64 architecture")
fi
mapfile -t pkgs < <(missing_pkgs)
todo+=("${pkgs[@]}")

if [ ${#todo[@]} -eq 0 ]; then
  echo "setup: ${profiles[*]}: everything present"
  exit 0
fi
echo "setup: ${profiles[*]}: missing ${todo[*]}"
if [ -n "$check_only" ]; then
  echo "setup: install them with: bash scripts/setup.sh ${profiles[*]}" >&2
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo -E bash "$0" "${profiles[@]}"; fi
  echo "setup.sh: installing needs root; run it as root or install sudo" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$need_arm64" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
apt-get update -q
if [ ${#pkgs[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${pkgs[@]}"
fi
echo "setup: ${profiles[*]}: everything present"
