#!/bin/sh
# Times whole formrow runs against the floor program (the same file calls, no extraction)
# and prints the ratios, measured side by side in one run:
#   1. formrow / floor, sample mail, small table
#   2. formrow / floor, the worst 50000-byte mail of the row benchmark
#   3. formrow with a 100 MB table / formrow with a 1 KB table
#   4. peak resident memory, formrow / floor
# then ratios 1 and 3 for the Windows build under Wine, if it is built.
#
#   bench/run.sh [--quick] [LINUX_BUILD_DIR]   (default build/linux; --quick: a few runs, to
#                                              prove the script works; its figures mean nothing)
set -eu
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
windows_build=$root/build/windows
worst_mail=quotes_in_text

if [ $quick = 1 ]; then
  runs=5 wine_runs=0 big_table_mb=1
else
  runs=${RUNS:-2000} wine_runs=${WINE_RUNS:-40} big_table_mb=100
fi

# tmpfs where there is one: a flush is free there, so what remains is the run's own cost.
base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
work=$(mktemp -d "$base/formrow-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/mails"
"$build/bin/row_bench" --write-mails="$work/mails"

small_table() { # a header and rows up to about 1 KB
  printf 'Mail;Name;Alter\r\n' >"$1"
  while [ "$(wc -c <"$1")" -lt 1000 ]; do printf 'a@b.c;Name;34;\r\n' >>"$1"; done
}
big_table() { # MB of 8-byte CR LF lines
  yes "$(printf 'a;b;c;\r')" | head -c $(($2 * 1000000)) >"$1"
}
folder() { # folder NAME MAIL TABLE_KIND
  mkdir "$work/$1"
  cp "$work/mails/$2.txt" "$work/$1/mail.txt"
  if [ "$3" = big ]; then big_table "$work/$1/tabelle.csv" $big_table_mb; else small_table "$work/$1/tabelle.csv"; fi
}
for kind in formrow floor; do
  folder "$kind-sample" sample small
  folder "$kind-worst" $worst_mail small
done
folder formrow-big sample big
folder formrow-small sample small

timer=$build/bin/timer
formrow=$build/bin/formrow
floor=$build/bin/floor
ratio() { echo "$1" | cut -d' ' -f3; }

sample=$("$timer" $runs "$work/formrow-sample" "$formrow" -- "$work/floor-sample" "$floor")
worst=$("$timer" $runs "$work/formrow-worst" "$formrow" -- "$work/floor-worst" "$floor")
table=$("$timer" $runs "$work/formrow-big" "$formrow" -- "$work/formrow-small" "$formrow")
rss_formrow=$(echo "$sample" | cut -d' ' -f4)
rss_floor=$(echo "$sample" | cut -d' ' -f5)

echo "Linux build ($build), $(nproc) cores, files in $base, $runs runs of each, medians:"
printf '  1. formrow / floor, sample mail, small table:      %s  (goal <= 1.10; %s us vs %s us)\n' \
  "$(ratio "$sample")" "$(echo "$sample" | cut -d' ' -f1)" "$(echo "$sample" | cut -d' ' -f2)"
printf '  2. formrow / floor, worst 50000-byte mail (%s): %s  (goal <= 1.25; %s us vs %s us)\n' \
  $worst_mail "$(ratio "$worst")" "$(echo "$worst" | cut -d' ' -f1)" "$(echo "$worst" | cut -d' ' -f2)"
printf '  3. formrow, %s MB table / 1 KB table:            %s  (goal <= 1.05)\n' \
  $big_table_mb "$(ratio "$table")"
printf '  4. peak resident memory, formrow / floor:          %s  (goal <= 1.5; %s KB vs %s KB)\n' \
  "$(echo "$rss_formrow $rss_floor" | awk '{printf "%.3f", $1 / $2}')" "$rss_formrow" "$rss_floor"

if [ $wine_runs -gt 0 ] && [ -x "$windows_build/bin/formrow.exe" ] && command -v wine >/dev/null; then
  wine_run=$root/cmake/wine-run.sh
  prefix=$windows_build/wineprefix
  for name in sample big small; do
    rm -f "$work/formrow-$name/prot.txt"
  done
  wsample=$("$timer" $wine_runs "$work/formrow-sample" "$wine_run" "$prefix" "$windows_build/bin/formrow.exe" \
    -- "$work/floor-sample" "$wine_run" "$prefix" "$windows_build/bin/floor.exe")
  wtable=$("$timer" $wine_runs "$work/formrow-big" "$wine_run" "$prefix" "$windows_build/bin/formrow.exe" \
    -- "$work/formrow-small" "$wine_run" "$prefix" "$windows_build/bin/formrow.exe")
  echo "Windows build under Wine ($windows_build), $wine_runs runs of each; Wine's own start dominates:"
  printf '  1. formrow.exe / floor.exe, sample mail, small table: %s  (%s us vs %s us)\n' \
    "$(ratio "$wsample")" "$(echo "$wsample" | cut -d' ' -f1)" "$(echo "$wsample" | cut -d' ' -f2)"
  printf '  3. formrow.exe, %s MB table / 1 KB table:             %s\n' $big_table_mb "$(ratio "$wtable")"
fi
