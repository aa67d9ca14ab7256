#!/usr/bin/env bash
# Runs a program under valgrind's memcheck with the constant-time check's options: every
# conditional jump and every memory address that depends on undefined (secret) bytes is an
# error. Modes:
#   clean PROGRAM [ARGS...]   passes when memcheck reports no error
#   caught PROGRAM [ARGS...]  passes when memcheck reports both a branch and an address that
#                             depend on a secret (the check bites)
#   missing                   valgrind's header was missing at configure time
# Without valgrind it skips (exit 77); in CI (CI=true) that is a failure, since CI must run it.
set -uo pipefail
mode=$1
shift
if [ "$mode" = missing ] || ! command -v valgrind >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "constant-time check: valgrind missing, and CI must run it (bash scripts/setup.sh test)" >&2
    exit 1
  fi
  echo "constant-time check skipped: valgrind missing (install it with: bash scripts/setup.sh test)"
  exit 77
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One worker thread: memcheck runs threads one at a time anyway.
ZINTRA_THREADS=1 valgrind --tool=memcheck --error-exitcode=99 --undef-value-errors=yes \
  --expensive-definedness-checks=yes --track-origins=yes --leak-check=no --num-callers=24 \
  --log-file="$log" "$@"
rc=$?
branch="Conditional jump or move depends on uninitialised value"
address="Use of uninitialised value of size"
case "$mode" in
  clean)
    if [ "$rc" -ne 0 ]; then
      cat "$log"
      echo "constant-time check: memcheck reported secret-dependent branches or addresses (exit $rc)" >&2
      exit 1
    fi
    grep -E "ERROR SUMMARY" "$log"
    ;;
  caught)
    if [ "$rc" -ne 99 ] || ! grep -q "$branch" "$log" || ! grep -q "$address" "$log"; then
      cat "$log"
      echo "constant-time check: the leaky canary was not reported (exit $rc)" >&2
      exit 1
    fi
    echo "the leaky canary was reported:"
    grep -cE "$branch" "$log" | sed 's/^/  branches: /'
    grep -cE "$address" "$log" | sed 's/^/  addresses: /'
    ;;
  *)
    echo "run_under_valgrind.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac
