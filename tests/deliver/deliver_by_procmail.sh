#!/bin/sh
# A real delivery program of the mail system hands mails to formrow-deliver: procmail, with
# the recipe that the guide gives (it matches the form's address, also when the Subject is
# encoded as a whole), which also keeps a copy of every form mail in a mailbox.
# A quoted-printable UTF-8 form mail gives the row of its saved copy; when the folder is not
# there, procmail answers 75, so that the mail system delivers the mail again; the copy of
# each mail is in the mailbox either way.
#   deliver_by_procmail.sh PROCMAIL FORMROW_DELIVER MAIL  (MAIL: tests/data/delivered/utf8-qp.eml)
set -eu
procmail=$1
deliver=$2
mail=$3
# The start of the row of the mail's saved copy, in Windows-1252.
expected_start=$(printf 'juergen.weiss@example.org;J\374rgen Wei\337;34;2;')
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/formulare"
recipe() { # the README's recipe, for the folder $1
  cat <<RECIPE
SHELL=/bin/sh
LOGFILE=$dir/procmail.log
MAILDIR=$dir

:0 c
* ^TO_anmeldung@example\.org
formular-kopien

:0 w
* ^TO_anmeldung@example\.org
| $deliver $1

:0 e
{
  EXITCODE=75
  :0
  /dev/null
}
RECIPE
}

recipe "$dir/formulare" >"$dir/rc"
"$procmail" -m "$dir/rc" <"$mail" || { echo "procmail ended with $?"; exit 1; }
lines=$(wc -l <"$dir/formulare/tabelle.csv")
[ "$lines" -eq 2 ] || { echo "the table has $lines lines, not header and row"; exit 1; }
second=$(sed -n 2p "$dir/formulare/tabelle.csv")
case "$second" in
  "$expected_start"*) ;;
  *) echo "the row is not the saved copy's: $second"; exit 1 ;;
esac

recipe "$dir/not-mounted" >"$dir/rc"
status=0
"$procmail" -m "$dir/rc" <"$mail" || status=$?
[ "$status" -eq 75 ] || { echo "procmail ended with $status for a missing folder, not 75"; exit 1; }
[ ! -e "$dir/not-mounted" ] || { echo "the missing folder was created"; exit 1; }
copies=$(grep -c '^Subject: Anmeldung' "$dir/formular-kopien")
[ "$copies" -eq 2 ] || { echo "the mailbox holds $copies copies, not 2"; exit 1; }
grep -q 'J=C3=BCrgen' "$dir/formular-kopien" || { echo "the copy is not the mail as it came"; exit 1; }
echo "procmail: a quoted-printable UTF-8 mail gives its saved copy's row; a missing folder gives 75; both deliveries are kept in the mailbox"
