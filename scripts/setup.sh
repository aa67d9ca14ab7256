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
  dpkg-dev  # unpacks the onetbb source package for the tsan preset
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

# Source entries beside the distribution's binary ones: scripts/build-tbb-tsan.sh fetches
# the onetbb source package with apt-get source.
has_deb_src() {
  grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
add_deb_src() {
  local dir=/etc/apt/sources.list.d
  if [ -f "$dir/debian.sources" ]; then
    sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$dir/debian.sources" \
      >"$dir/zintra-deb-src.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$dir/zintra-deb-src.list"
  fi
}
updated=
if ! has_deb_src; then
  add_deb_src
  apt-get update -q
  updated=1
fi

todo=$(missing "${native[@]}" "${cross[@]}")
if [ -n "$todo" ]; then
  [ -n "$updated" ] || apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $todo
fi
echo "setup: all dependencies present"
