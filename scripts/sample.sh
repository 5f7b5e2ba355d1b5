#!/usr/bin/env bash
# Builds formrow for Linux and runs it on the bundled sample mail in a scratch folder, then
# shows the table and the protocol it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null
then
  bash scripts/install-deps.sh
fi
# formrow alone: formrow-deliver and the libraries it links are not needed for this.
cmake --preset linux -DBUILD_TESTING=OFF -DFORMROW_DELIVER=OFF >/dev/null
cmake --build --preset linux --target formrow >/dev/null

scratch=$(mktemp -d)
cp sample/mail.txt "$scratch/"
(cd "$scratch" && "$OLDPWD/build/linux/bin/formrow") && status=0 || status=$?

echo "formrow ran in $scratch and ended with exit status $status"
echo "--- prot.txt"
cat "$scratch/prot.txt"
# The table holds Windows-1252 bytes, as the office's spreadsheets read them; shown here in
# the terminal's UTF-8 (the file itself stays as it is).
echo "--- tabelle.csv (shown converted from Windows-1252)"
iconv -f WINDOWS-1252 -t UTF-8 "$scratch/tabelle.csv" || cat "$scratch/tabelle.csv"
