#!/usr/bin/env bash
# Bounded fuzz run of one target: a fresh seed corpus from the target's own generator, then
# libFuzzer for the given number of seconds. Fails on any crash, leak, timeout or memory blow-up;
# the failing input is kept under <target dir>/findings/.
#   zintra_fuzz_bundle  bundle verification and decoding; seeds from zintra_fuzz_seeds
#   zintra_fuzz_prove   the whole prove call over a bundle and its witness; seeds from
#                       zintra_fuzz_prove_seeds (fuzz/fuzz_prove.cc lists its switches)
# Usage: scripts/fuzz.sh <path to a fuzz target> [seconds]
set -euo pipefail

target=${1:?usage: fuzz.sh <fuzz target> [seconds]}
seconds=${2:-60}
dir=$(cd "$(dirname "$target")" && pwd)
name=$(basename "$target")
case "$name" in
  zintra_fuzz_bundle)
    seeds_tool="$dir/zintra_fuzz_seeds"
    limits=(-timeout=10 -rss_limit_mb=2048 -max_len=16384)
    ;;
  zintra_fuzz_prove)
    # The SHA-256 seed is about 100 KiB; each input is bounded in heights and witness bytes by
    # the target itself, in time and memory here.
    seeds_tool="$dir/zintra_fuzz_prove_seeds"
    limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=131072)
    # Strict, with verification: code 7, a message naming an invariant, or a proof the
    # test-side verifier rejects is a finding too.
    export ZINTRA_FUZZ_STRICT=1 ZINTRA_FUZZ_VERIFY=1
    ;;
  *)
    echo "fuzz.sh: unknown target $name" >&2
    exit 2
    ;;
esac
[ -x "$target" ] || { echo "fuzz.sh: $target is not executable" >&2; exit 2; }
[ -x "$seeds_tool" ] || { echo "fuzz.sh: $seeds_tool is missing" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$work/corpus" "$dir/findings"
"$seeds_tool" "$work/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
"$target" "$work/corpus" "$work/seeds" \
  -max_total_time="$seconds" "${limits[@]}" \
  -artifact_prefix="$dir/findings/" -print_final_stats=1 >"$work/log" 2>&1 || status=$?
tail -n 20 "$work/log"
if [ "$status" -ne 0 ]; then
  echo "fuzz.sh: finding in $name (exit $status); inputs in $dir/findings/" >&2
  grep -m 5 -E "ERROR|SUMMARY|Test unit written|zintra_fuzz_prove:" "$work/log" >&2 || true
  exit 1
fi
echo "fuzz.sh: $name ${seconds}s without a finding"
