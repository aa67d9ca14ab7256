#!/usr/bin/env bash
# Builds oneTBB with ThreadSanitizer for the tsan preset. The distribution's libtbb is not
# instrumented, so ThreadSanitizer cannot see the hand-offs between pool tasks and reports
# each of them as a race. This builds the distribution's own source package, at the version
# of the installed libtbb-dev, with clang-14 -fsanitize=thread and installs it under
#   ~/.cache/zintra/tbb-tsan/<version>/
# with ~/.cache/zintra/tbb-tsan/current pointing at it (the tsan preset reads that path).
# A finished build is kept and reused until the installed libtbb-dev version changes.
# Needs deb-src entries, dpkg-dev, clang-14, cmake and ninja (scripts/setup.sh tsan).
set -euo pipefail

root="${HOME:?HOME must be set}/.cache/zintra/tbb-tsan"
version=$(dpkg-query -W -f='${Version}' "libtbb-dev:$(dpkg --print-architecture)" 2>/dev/null) || {
  echo "build-tbb-tsan: libtbb-dev is not installed" >&2; exit 1; }
key="${version//:/_}-clang14"
dest="$root/$key"

mkdir -p "$root"
exec 9>"$root/.lock"
flock 9

if [ -f "$dest/.complete" ]; then
  ln -sfn "$key" "$root/current"
  echo "build-tbb-tsan: reusing $dest"
  exit 0
fi

for tool in clang++-14 cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo "build-tbb-tsan: $tool missing; run: bash scripts/setup.sh tsan" >&2; exit 1; }
done

work="$root/work-$key"
rm -rf "$work" "$dest"
mkdir -p "$work"
(cd "$work" && apt-get source -q "onetbb=$version" >fetch.log 2>&1) || {
  cat "$work/fetch.log" >&2
  echo "build-tbb-tsan: cannot fetch the onetbb $version source package (are deb-src" \
       "entries present? run: bash scripts/setup.sh tsan)" >&2
  exit 1
}
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'onetbb-*' | head -n 1)
[ -n "$src" ] || { echo "build-tbb-tsan: no unpacked source in $work" >&2; exit 1; }

# tbbmalloc and hwloc binding are left out: the library links libtbb only, and the
# sanitizer runtime supplies its own allocator.
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_INSTALL_PREFIX="$dest" -DCMAKE_INSTALL_LIBDIR=lib \
  -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBB_STRICT=OFF \
  -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON -DTBB_ENABLE_IPO=OFF \
  >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "${ZINTRA_JOBS:-8}" >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 ||
  { tail -40 "$work/install.log" >&2; exit 1; }
touch "$dest/.complete"
ln -sfn "$key" "$root/current"
rm -rf "$work"
echo "build-tbb-tsan: installed onetbb $version with ThreadSanitizer in $dest"
