#!/bin/sh
# Times whole formrow runs against the floor program and prints the ratios, measured side by
# side in one run:
#   1. formrow / floor, sample mail, small table
#   2. formrow / floor, the worst of the row benchmark's 50000-byte mails (each is measured)
#   3. formrow with a 100 MB table / formrow with a 1 KB table
#   4. peak resident memory, formrow / floor
#   5. formrow-deliver / formrow, the sample mail delivered as a mail system hands it over
#      (LF line ends), each time as a new mail, against formrow run on the saved mail: what
#      delivering costs on top
#   6. formrow-deliver with 100,000 rows in its record / with none: what the record costs
# The floor makes the same file calls as formrow, writes a row of the same length as formrow
# does for that mail, extracts nothing, and is linked the same static way: the physical floor
# of a process that does formrow's file work. Measured once with the files on tmpfs (a flush
# costs nothing there: what remains is the process and formrow's own work) and once in a
# disk-backed folder (the build folder; the flush to the device is part of every run), then
# ratios 1 and 3 for the Windows build under Wine, if it is built.
#
#   bench/run.sh [--quick] [LINUX_BUILD_DIR]   (default build/linux; --quick: a few runs, to
#                                              prove the script works; its figures mean nothing)
# RUNS (default 2000), DISK_RUNS (default 300) and WINE_RUNS (default 40) set the runs.
set -eu
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
windows_build=$root/build/windows
worst_mails="realistic_50000 no_cr one_letter near_misses quotes_in_text"

if [ $quick = 1 ]; then
  runs=5 disk_runs=5 wine_runs=0 big_table_mb=1 record_mails=1000
else
  runs=${RUNS:-2000} disk_runs=${DISK_RUNS:-300} wine_runs=${WINE_RUNS:-40} big_table_mb=100
  record_mails=100000
fi

timer=$build/bin/timer
formrow=$build/bin/formrow
deliver=$build/bin/formrow-deliver
floor=$build/bin/floor
mails=$(mktemp -d)
folders=""
trap 'rm -rf "$mails" $folders' EXIT
"$build/bin/row_bench" --write-mails="$mails"

small_table() { # a header and rows up to about 1 KB
  printf 'Mail;Name;Alter\r\n' >"$1"
  while [ "$(wc -c <"$1")" -lt 1000 ]; do printf 'a@b.c;Name;34;\r\n' >>"$1"; done
}
big_table() { # MB of 8-byte CR LF lines
  yes "$(printf 'a;b;c;\r')" | head -c $(($2 * 1000000)) >"$1"
}
folder() { # folder WORK NAME MAIL TABLE_KIND
  mkdir "$1/$2"
  cp "$mails/$3.txt" "$1/$2/mail.txt"
  if [ "$4" = big ]; then big_table "$1/$2/tabelle.csv" $big_table_mb; else small_table "$1/$2/tabelle.csv"; fi
}
field() { echo "$1" | cut -d' ' -f"$2"; }

# The length of the row formrow appends for a mail: one run on a table that ends its line.
row_size() {
  scratch=$(mktemp -d)
  cp "$mails/$1.txt" "$scratch/mail.txt"
  printf 'x\r\n' >"$scratch/tabelle.csv"
  (cd "$scratch" && "$formrow") || true
  echo $(($(wc -c <"$scratch/tabelle.csv") - 3))
  rm -rf "$scratch"
}

# measure BASE RUNS: the four ratios with the files in a new folder under BASE.
measure() {
  work=$(mktemp -d "$1/formrow-bench.XXXXXX")
  folders="$folders $work"
  echo "Linux build ($build), $(nproc) cores, files in $1 ($(stat -f -c %T "$1")), $2 runs of each, medians:"
  folder "$work" formrow-sample sample small
  folder "$work" floor-sample sample small
  sample=$("$timer" "$2" "$work/formrow-sample" "$formrow" -- "$work/floor-sample" "$floor" "$(row_size sample)")
  printf '  1. formrow / floor, sample mail, small table:      %s  (goal <= 1.10; %s us vs %s us)\n' \
    "$(field "$sample" 3)" "$(field "$sample" 1)" "$(field "$sample" 2)"
  worst_ratio=0 worst_name=""
  for mail in $worst_mails; do
    folder "$work" "formrow-$mail" "$mail" small
    folder "$work" "floor-$mail" "$mail" small
    result=$("$timer" "$2" "$work/formrow-$mail" "$formrow" -- "$work/floor-$mail" "$floor" "$(row_size "$mail")")
    printf '     %-16s %s  (%s us vs %s us)\n' "$mail" "$(field "$result" 3)" "$(field "$result" 1)" "$(field "$result" 2)"
    if [ "$(echo "$(field "$result" 3) $worst_ratio" | awk '{print ($1 > $2)}')" = 1 ]; then
      worst_ratio=$(field "$result" 3) worst_name=$mail
    fi
    rm -rf "$work/formrow-$mail" "$work/floor-$mail"
  done
  printf '  2. formrow / floor, worst 50000-byte mail (%s): %s  (goal <= 1.25)\n' "$worst_name" "$worst_ratio"
  folder "$work" formrow-big sample big
  folder "$work" formrow-small sample small
  table=$("$timer" "$2" "$work/formrow-big" "$formrow" -- "$work/formrow-small" "$formrow")
  printf '  3. formrow, %s MB table / 1 KB table:            %s  (goal <= 1.05)\n' \
    $big_table_mb "$(field "$table" 3)"
  printf '  4. peak resident memory, formrow / floor:          %s  (goal <= 1.5; %s KB vs %s KB)\n' \
    "$(echo "$(field "$sample" 4) $(field "$sample" 5)" | awk '{printf "%.3f", $1 / $2}')" \
    "$(field "$sample" 4)" "$(field "$sample" 5)"
  if [ -x "$deliver" ]; then
    mkdir "$work/deliver-sample"
    small_table "$work/deliver-sample/tabelle.csv"
    folder "$work" formrow-alone sample small
    tr -d '\r' <"$mails/sample.txt" >"$work/delivered.txt"
    delivered=$("$timer" "$2" --new-mails "$work/delivered.txt" "$work" "$deliver" "$work/deliver-sample" \
      -- "$work/formrow-alone" "$formrow")
    printf '  5. formrow-deliver / formrow, sample mail:          %s  (%s us vs %s us; peak %s KB vs %s KB)\n' \
      "$(field "$delivered" 3)" "$(field "$delivered" 1)" "$(field "$delivered" 2)" \
      "$(field "$delivered" 4)" "$(field "$delivered" 5)"
    # A record of 100,000 rows as deliveries write it: the pending line, the mail's key (its
    # Message-ID and hash), the line of its answers. Its index is made at the first delivery
    # beside it, which is timed alone first.
    mkdir "$work/deliver-recorded"
    small_table "$work/deliver-recorded/tabelle.csv"
    python3 -c 'import hashlib, sys
for i in range(int(sys.argv[1])):
    tag = hashlib.md5(str(i).encode()).hexdigest()[:12]
    key = f"<{i}.{tag}@forms.example.org> {hashlib.sha256(str(i).encode()).hexdigest()}"
    print(f"pending row {1000 + 300 * i} {hashlib.sha256(key.encode()).hexdigest()} {key}")
    print(key)
    print(f"answers 2026-12-15T10:01:00Z {hashlib.sha256(str(-i).encode()).hexdigest()}")' \
      $record_mails >"$work/deliver-recorded/.formrow-deliver-ids"
    { printf 'Message-ID: <first@bench.invalid>\n'; sed 's/^Name : .*/Name : First/' "$work/delivered.txt"; } \
      >"$work/first.txt"
    started=$(date +%s%N)
    "$deliver" "$work/deliver-recorded" <"$work/first.txt"
    indexed=$((($(date +%s%N) - started) / 1000))
    recorded=$("$timer" "$2" --new-mails "$work/delivered.txt" "$work" "$deliver" "$work/deliver-recorded" \
      -- "$work" "$deliver" "$work/deliver-sample")
    printf '  6. formrow-deliver, %s recorded rows / none:    %s  (goal <= 1.2; %s us vs %s us; the first, that makes the index: %s us)\n' \
      $record_mails "$(field "$recorded" 3)" "$(field "$recorded" 1)" "$(field "$recorded" 2)" \
      "$indexed"
  fi
  rm -rf "$work"
}

# tmpfs where there is one.
memory=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then memory=/dev/shm; fi
measure "$memory" "$runs"
measure "$build" "$disk_runs"

if [ "$wine_runs" -gt 0 ] && [ -x "$windows_build/bin/formrow.exe" ] && command -v wine >/dev/null; then
  wine_run=$root/cmake/wine-run.sh
  prefix=$windows_build/wineprefix
  work=$(mktemp -d "$memory/formrow-bench.XXXXXX")
  folders="$folders $work"
  folder "$work" formrow-sample sample small
  folder "$work" floor-sample sample small
  folder "$work" formrow-big sample big
  folder "$work" formrow-small sample small
  wsample=$("$timer" "$wine_runs" "$work/formrow-sample" "$wine_run" "$prefix" "$windows_build/bin/formrow.exe" \
    -- "$work/floor-sample" "$wine_run" "$prefix" "$windows_build/bin/floor.exe")
  wtable=$("$timer" "$wine_runs" "$work/formrow-big" "$wine_run" "$prefix" "$windows_build/bin/formrow.exe" \
    -- "$work/formrow-small" "$wine_run" "$prefix" "$windows_build/bin/formrow.exe")
  echo "Windows build under Wine ($windows_build), $wine_runs runs of each; Wine's own start dominates:"
  printf '  1. formrow.exe / floor.exe, sample mail, small table: %s  (%s us vs %s us)\n' \
    "$(field "$wsample" 3)" "$(field "$wsample" 1)" "$(field "$wsample" 2)"
  printf '  3. formrow.exe, %s MB table / 1 KB table:             %s\n' $big_table_mb "$(field "$wtable" 3)"
fi
