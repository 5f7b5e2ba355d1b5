#!/bin/sh
# A real delivery program of the mail system hands mails to formrow-deliver: procmail, with
# the recipe that the README gives. A form mail's row appears in the table; when the folder
# is not there, procmail answers 75, so that the mail system delivers the mail again.
#   deliver_by_procmail.sh PROCMAIL FORMROW_DELIVER SAMPLE_MAIL
set -eu
procmail=$1
deliver=$2
sample=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/formulare"
recipe() { # the README's recipe, for the folder $1
  cat <<RECIPE
SHELL=/bin/sh
LOGFILE=$dir/procmail.log
:0 w
* ^Subject: Anmeldung
| $deliver $1

:0 e
{
  EXITCODE=75
  :0
  /dev/null
}
RECIPE
}
tr -d '\r' <"$sample" >"$dir/mail"

recipe "$dir/formulare" >"$dir/rc"
"$procmail" -m "$dir/rc" <"$dir/mail" || { echo "procmail ended with $?"; exit 1; }
lines=$(wc -l <"$dir/formulare/tabelle.csv")
[ "$lines" -eq 2 ] || { echo "the table has $lines lines, not header and row"; exit 1; }
grep -q '^jutta.boehm@example.org;' "$dir/formulare/tabelle.csv" || { echo "no row of the mail"; exit 1; }

recipe "$dir/not-mounted" >"$dir/rc"
status=0
"$procmail" -m "$dir/rc" <"$dir/mail" || status=$?
[ "$status" -eq 75 ] || { echo "procmail ended with $status for a missing folder, not 75"; exit 1; }
[ ! -e "$dir/not-mounted" ] || { echo "the missing folder was created"; exit 1; }
echo "procmail: the mail's row is in the table; a missing folder gives 75"
