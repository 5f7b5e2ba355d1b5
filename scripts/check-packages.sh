#!/usr/bin/env bash
# Builds the release packages of both builds and checks them from the built files:
# - formrow.exe is a graphical-subsystem program that imports only Windows system DLLs and
#   carries its version resource and manifest; the zip holds what a release must;
# - the program from the unpacked zip, run under Wine on the sample mail, writes the same
#   table and protocol as the Linux build;
# - the example task has no trigger and no repetition, and imports into the Task Scheduler
#   (Wine's schtasks);
# - the Linux programs need no shared object, formrow runs in an empty root; the .deb depends on
#   nothing, installs into a scratch root and into Debian 11, and removes cleanly; the
#   tarball holds what it must;
# - README, resource and packages carry the one version set in CMakeLists.txt.
# Expects build/linux and build/windows to be built (scripts/test.sh does that first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(sed -n 's/^project(formrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "check-packages: FAILED: $*" >&2
  exit 1
}
ok() { echo "check-packages: ok: $*"; }

[ -n "$version" ] || fail "no version in CMakeLists.txt"
grep -q "formrow $version" README.md || fail "README.md does not name version $version"
grep -q "^## $version " CHANGELOG.md || fail "CHANGELOG.md has no entry for $version"
ok "version $version in CMakeLists.txt, README.md and CHANGELOG.md"

# --- Windows
cpack --preset windows >/dev/null
exe=build/windows/bin/formrow.exe
zip=build/windows/packages/formrow-$version-win64.zip
objdump=x86_64-w64-mingw32-objdump
headers=$("$objdump" -p "$exe")
imports=$(echo "$headers" | sed -n 's/.*DLL Name: //p')
grep -q 'Subsystem[[:space:]]*00000002' <<<"$headers" || fail "formrow.exe is not of the graphical subsystem"
ok "formrow.exe: PE subsystem 2 (Windows GUI)"
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll user32.dll ntdll.dll ucrtbase.dll bcrypt.dll "
for dll in $imports; do
  lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
  case "$system_dlls" in
    *" $lower "*) ;;
    *) fail "formrow.exe imports $dll, which is no Windows system DLL" ;;
  esac
done
ok "formrow.exe imports only system DLLs: $(tr '\n' ' ' <<<"$imports")"
resource_strings=$(strings -el "$exe")
resource_version=$(echo "$resource_strings" | grep -A1 -x ProductVersion | tail -n 1)
[ "$resource_version" = "$version" ] || fail "version resource says '$resource_version'"
for field in ProductName FileDescription LegalCopyright FileVersion; do
  grep -qx "$field" <<<"$resource_strings" || fail "version resource lacks $field"
done
strings "$exe" >"$scratch/strings.txt"
grep -q 'requestedExecutionLevel level="asInvoker"' "$scratch/strings.txt" || fail "no asInvoker manifest"
ok "formrow.exe: version resource $resource_version, manifest asInvoker"

expected_zip="formrow-$version-win64/CHANGELOG.txt
formrow-$version-win64/README.txt
formrow-$version-win64/formrow-task.xml
formrow-$version-win64/formrow.exe
formrow-$version-win64/sample/
formrow-$version-win64/sample/mail.txt"
[ "$(unzip -Z1 "$zip" | sort)" = "$expected_zip" ] || fail "the zip holds: $(unzip -Z1 "$zip" | tr '\n' ' ')"
ok "$zip holds program, README, CHANGELOG, sample mail and task"

unzip -q "$zip" -d "$scratch/zip"
unpacked=$scratch/zip/formrow-$version-win64
[ "$(head -c 9 "$unpacked/README.txt")" = "# formrow" ] || fail "README.txt is not the README"
grep -q $'\r$' "$unpacked/README.txt" || fail "README.txt lacks CR LF line ends"
mkdir "$scratch/win" "$scratch/linux"
cp "$unpacked/sample/mail.txt" "$scratch/win/"
cp sample/mail.txt "$scratch/linux/"
(cd "$scratch/win" && "$root/cmake/wine-run.sh" "$root/build/windows/wineprefix" "$unpacked/formrow.exe")
(cd "$scratch/linux" && "$root/build/linux/bin/formrow")
for file in tabelle.csv prot.txt; do
  cmp "$scratch/win/$file" "$scratch/linux/$file" || fail "$file differs between the builds"
done
ok "the unpacked formrow.exe under Wine writes the same tabelle.csv and prot.txt as the Linux build"

# formrow runs once per saved mail: a task that starts it on a timer, at a time, on a calendar,
# at logon or any other trigger, or again and again, appends the same mail over and over.
starts_on_its_own() { # a task file, UTF-8 or UTF-16
  local text
  if [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = fffe ]; then
    text=$(iconv -f UTF-16 -t UTF-8 "$1")
  else
    text=$(cat "$1")
  fi
  grep -Eq '<[A-Za-z]*Trigger[ />]|<Repetition[ >]' <<<"$text"
}
printf '<Triggers><TimeTrigger><Repetition><Interval>PT5M</Interval></Repetition></TimeTrigger></Triggers>' >"$scratch/timer.xml"
printf '<Triggers>\n  <CalendarTrigger>\n' | iconv -f UTF-8 -t UTF-16 >"$scratch/calendar.xml"
for refused in "$scratch/timer.xml" "$scratch/calendar.xml"; do
  starts_on_its_own "$refused" || fail "the trigger check does not see the trigger in $refused"
done
for task in "$unpacked/formrow-task.xml" $(git ls-files '*.xml' '*.xml.in'); do
  ! starts_on_its_own "$task" || fail "$task starts formrow on a trigger or repeats it"
done
ok "no task starts formrow on a trigger or repeats it"

task=$(echo "$unpacked/formrow-task.xml" | sed 's|/|\\|g')
"$root/cmake/wine-run.sh" "$root/build/windows/wineprefix" schtasks /Create /TN formrow-check /XML "Z:$task" >/dev/null ||
  fail "the Task Scheduler refuses formrow-task.xml"
"$root/cmake/wine-run.sh" "$root/build/windows/wineprefix" schtasks /Delete /TN formrow-check /F >/dev/null
ok "formrow-task.xml imports with schtasks /Create /XML"

# --- Linux
cpack --preset linux >/dev/null
program=build/linux/bin/formrow
deb=build/linux/packages/formrow_${version}_amd64.deb
tarball=build/linux/packages/formrow-$version-linux-x86_64.tar.gz
[ -f "$deb" ] || fail "no $deb"
[ -f "$tarball" ] || fail "no $tarball"

# One program for every distribution: no program interpreter, no shared object.
for linked in "$program" build/linux/bin/formrow-deliver; do
  ! readelf -lW "$linked" | grep -q 'program interpreter' || fail "$linked asks for a program interpreter"
  ! readelf -dW "$linked" | grep -q '(NEEDED)' ||
    fail "$linked needs shared objects: $(readelf -dW "$linked" | grep '(NEEDED)')"
  ok "$(basename "$linked") needs no shared object (file: $(file -b "$linked" | cut -d, -f1,4); ldd: $(ldd "$linked" 2>&1 | tr -d '\t'))"
done
# Run it in a root that holds nothing but the program and the mail: nothing to load there.
run_as_root=()
[ "$(id -u)" -eq 0 ] || run_as_root=(unshare --user --map-root-user)
mkdir "$scratch/bare"
cp "$program" "$scratch/bare/formrow"
cp sample/mail.txt "$scratch/bare/"
"${run_as_root[@]}" chroot "$scratch/bare" /formrow || fail "formrow does not run in an empty root"
cmp "$scratch/bare/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow in an empty root writes another table"
ok "formrow runs in a root that holds no library at all"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the .deb has version $(dpkg-deb -f "$deb" Version)"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the .deb depends on $(dpkg-deb -f "$deb" Depends)"
ok "$deb depends on no package"
target=$scratch/root
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
touch "$target/var/lib/dpkg/status"
dpkg --root="$target" --force-not-root --force-script-chrootless -i "$deb" >/dev/null
for installed in usr/bin/formrow usr/bin/formrow-deliver usr/share/doc/formrow/README.md \
  usr/share/doc/formrow/CHANGELOG.md usr/share/doc/formrow/sample/mail.txt; do
  [ -f "$target/$installed" ] || fail "the .deb did not install /$installed"
done
mkdir "$scratch/deb" && cp sample/mail.txt "$scratch/deb/"
(cd "$scratch/deb" && "$target/usr/bin/formrow")
cmp "$scratch/deb/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "the installed formrow writes another table"
dpkg --root="$target" --force-not-root --force-script-chrootless -r formrow >/dev/null
[ -z "$(find "$target/usr" -type f 2>/dev/null)" ] || fail "files left after removal: $(find "$target/usr" -type f)"
ok "$deb installs into an empty package database, runs and removes cleanly"

# An older release (Debian 11, C library 2.31), made from Debian's packages once per build
# folder: the .deb installs there with its own dpkg and runs.
older=build/linux/bullseye-root
if [ ! -f "$older/.complete" ]; then
  rm -rf "$older"
  "${run_as_root[@]}" debootstrap --variant=minbase bullseye "$older" http://deb.debian.org/debian >/dev/null ||
    fail "debootstrap of Debian 11 failed"
  touch "$older/.complete"
fi
rm -rf "$older/tmp/formrow-check" && mkdir -p "$older/tmp/formrow-check"
cp "$deb" sample/mail.txt "$older/tmp/formrow-check/"
mkdir "$older/tmp/formrow-check/delivered"
"${run_as_root[@]}" chroot "$older" sh -e -c "
  dpkg -i /tmp/formrow-check/$(basename "$deb") >/dev/null
  cd /tmp/formrow-check && formrow
  formrow-deliver /tmp/formrow-check/delivered </tmp/formrow-check/mail.txt
  dpkg -r formrow >/dev/null" || fail "the .deb does not install or run on Debian 11"
cmp "$older/tmp/formrow-check/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow on Debian 11 writes another table"
cmp "$older/tmp/formrow-check/delivered/tabelle.csv" "$scratch/linux/tabelle.csv" ||
  fail "formrow-deliver on Debian 11 stores another row"
ok "$deb installs and runs on Debian 11 ($("${run_as_root[@]}" chroot "$older" ldd --version | head -n 1))"

expected_tarball="formrow-$version-linux-x86_64/bin/
formrow-$version-linux-x86_64/bin/formrow
formrow-$version-linux-x86_64/bin/formrow-deliver
formrow-$version-linux-x86_64/share/
formrow-$version-linux-x86_64/share/doc/
formrow-$version-linux-x86_64/share/doc/formrow/
formrow-$version-linux-x86_64/share/doc/formrow/CHANGELOG.md
formrow-$version-linux-x86_64/share/doc/formrow/README.md
formrow-$version-linux-x86_64/share/doc/formrow/sample/
formrow-$version-linux-x86_64/share/doc/formrow/sample/mail.txt"
[ "$(tar tzf "$tarball" | sort)" = "$expected_tarball" ] || fail "the tarball holds: $(tar tzf "$tarball" | tr '\n' ' ')"
mkdir "$scratch/tarball" && tar xzf "$tarball" -C "$scratch/tarball"
unpacked=$scratch/tarball/formrow-$version-linux-x86_64
mkdir "$scratch/from-tarball" && cp "$unpacked/share/doc/formrow/sample/mail.txt" "$scratch/from-tarball/"
(cd "$scratch/from-tarball" && "$unpacked/bin/formrow")
cmp "$scratch/from-tarball/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow from the tarball writes another table"
ok "$tarball holds both programs, README, CHANGELOG and sample mail, and formrow runs"
echo "check-packages: all package checks passed"
