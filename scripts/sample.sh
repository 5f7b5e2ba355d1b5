#!/usr/bin/env bash
# Builds formrow for Linux and runs it on the bundled sample mail in a scratch folder, then
# shows the table and the protocol it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null
then
  bash scripts/install-deps.sh
fi
cmake --preset linux -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset linux --target formrow >/dev/null

scratch=$(mktemp -d)
cp sample/mail.txt "$scratch/"
(cd "$scratch" && "$OLDPWD/build/linux/bin/formrow") && status=0 || status=$?

echo "formrow ran in $scratch and ended with exit status $status"
echo "--- prot.txt"
cat "$scratch/prot.txt"
echo "--- tabelle.csv"
cat "$scratch/tabelle.csv"
