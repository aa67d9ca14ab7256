#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages. Idempotent; run as root.
set -euo pipefail

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then exec sudo -E bash "$0" "$@"; fi
    echo "setup.sh must run as root" >&2
    exit 1
  fi
}
need_root "$@"

export DEBIAN_FRONTEND=noninteractive

native=(
  cmake ninja-build g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libflatbuffers-dev flatbuffers-compiler
  libtbb-dev
  librust-blake3-dev
  clang-14 libclang-rt-14-dev llvm-14
  b3sum
)
cross=(
  g++-aarch64-linux-gnu qemu-user
  libgtest-dev:arm64 libgmock-dev:arm64 libtbb-dev:arm64 libflatbuffers-dev:arm64
)

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || out+=("$p")
  done
  echo "${out[@]:-}"
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi

todo=$(missing "${native[@]}" "${cross[@]}")
if [ -n "$todo" ]; then
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $todo
fi
echo "setup: all dependencies present"
