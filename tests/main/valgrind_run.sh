#!/bin/sh
# One whole run of formrow on the sample mail under valgrind: no memory error, no leak.
# valgrind_run.sh FORMROW SAMPLE_MAIL
set -eu
program=$1
mail=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$mail" "$dir/mail.txt"
cd "$dir"
valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect "$program"
printf 'mail.txt gelesen\r\ntabelle.csv erzeugt\r\ntabelle.csv um eine Zeile ergaenzt\r\n' |
  cmp - prot.txt
echo "valgrind: one whole run, no errors"
