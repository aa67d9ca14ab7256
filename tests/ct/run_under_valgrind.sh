#!/usr/bin/env bash
# Runs a program under valgrind's memcheck with the constant-time check's options: every
# conditional jump and every memory address that depends on undefined (secret) bytes is an
# error. Modes:
#   clean PROGRAM [ARGS...]   passes when memcheck reports no error
#   allowed SUPP PROGRAM [ARGS...]
#                             passes when memcheck reports nothing but what the suppressions
#                             file SUPP allows (each entry a site and its reason); prints the
#                             entries used and those not used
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

supp=()
if [ "$mode" = allowed ]; then
  supp=(--suppressions="$1" -v)
  allow=$1
  shift
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One worker thread: memcheck runs threads one at a time anyway.
ZINTRA_THREADS=1 valgrind --tool=memcheck --error-exitcode=99 --undef-value-errors=yes \
  --expensive-definedness-checks=yes --track-origins=yes --leak-check=no --num-callers=24 \
  "${supp[@]}" --log-file="$log" "$@"
rc=$?
branch="Conditional jump or move depends on uninitialised value"
address="Use of uninitialised value of size"
# A run that memcheck passed but whose program failed (a test's own check) fails too.
failed() {
  grep -v -E "^--[0-9]+-- " "$log"
  if [ "$rc" -eq 99 ]; then
    echo "constant-time check: memcheck reported secret-dependent branches or addresses$1" >&2
  else
    echo "constant-time check: the program failed (exit $rc)" >&2
  fi
  exit 1
}
case "$mode" in
  clean)
    [ "$rc" -eq 0 ] || failed ""
    grep -E "ERROR SUMMARY" "$log"
    ;;
  allowed)
    [ "$rc" -eq 0 ] || failed " outside the allow-list $allow"
    grep -E "ERROR SUMMARY" "$log" | tail -n 1
    used=$(grep -F "$allow" "$log" | grep -oE "used_suppression: +[0-9]+ [^ ]+" |
      awk '{print $3 " (" $2 ")"}')
    echo "allow-list entries used:"
    echo "${used:-none}" | sed 's/^/  /'
    unused=$(grep -A1 -E "^\{" "$allow" | grep -vE "^\{|^--" | sed 's/^ *//' |
      while read -r name; do echo "$used" | grep -qE "^$name " || echo "$name"; done)
    if [ -n "$unused" ]; then
      echo "allow-list entries not used (their sites reported nothing):"
      echo "$unused" | sed 's/^/  /'
    fi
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
