#!/usr/bin/env bash
# Installs what is missing, builds formrow for Linux and for Windows and runs every test:
# the Linux build with g++ and with clang, the Linux tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer with a bounded libFuzzer run (one clang build), the Windows tests
# under Wine, the checks of both release packages, and the mutation check of the Linux tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase says how long it took; a phase that fails says so last, and the times of all of
# them are said again at the end.
phase_start=$SECONDS
current="install what is missing"
times=()
phase() {
  echo "== took $((SECONDS - phase_start)) s"
  times+=("$((SECONDS - phase_start)) s  $current")
  phase_start=$SECONDS
  current=$*
  echo "== $*"
}
trap 'status=$?; [ "$status" -eq 0 ] || echo "== FAILED: $current, status $status, after $((SECONDS - phase_start)) s" >&2' EXIT

echo "== $current"
bash scripts/install-deps.sh

for preset in linux linux-clang linux-asan windows; do
  phase "$preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  phase "$preset: test"
  ctest --preset "$preset"
done

phase "packages"
bash scripts/check-packages.sh

phase "mutants: the Linux tests must catch each one"
python3 scripts/mutants.py
phase "all done in $SECONDS s"
echo "== the phases:"
printf '==   %s\n' "${times[@]}"
