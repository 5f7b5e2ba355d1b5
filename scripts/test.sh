#!/usr/bin/env bash
# Installs what is missing, builds formrow for Linux and for Windows and runs every test
# (the Windows ones under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

for preset in linux windows; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done
