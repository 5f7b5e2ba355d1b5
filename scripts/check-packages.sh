#!/usr/bin/env bash
# Makes the release twice (scripts/package.sh) and checks it from the built files:
# - two package builds of one commit are identical, and the checksums verify;
# - the SBOM parses and names what is linked into each program;
# - formrow.exe is a graphical-subsystem program that imports only Windows system DLLs, carries
#   its version resource and manifest, is Terminal Server aware and has a stack protector; the
#   zip holds what a release must, README.txt is the office's guide and LICENSE.txt the licence
#   with the notices, both with CR LF;
# - the program from the unpacked zip, run under Wine on the sample mail, writes the same table
#   and protocol as the Linux build; a throwaway certificate signs it, and the signature
#   verifies;
# - formrow's example task has no trigger and no repetition, formrow-fetch's repeats every five
#   minutes; both import into the Task Scheduler, formrow-fetch's by the guide's line;
# - the Linux programs are hardened and need no shared object; formrow and formrow-deliver run
#   in an empty root, where formrow-deliver converts charsets from its own tables; --help and
#   --version touch no file;
# - the .deb passes lintian, installs into a scratch root and into Debian 11 (where formrow-
#   deliver stores an encoded mail as its saved copy too), and removes cleanly; the man pages
#   render without warnings; the tarball holds what it must;
# - the version set in CMakeLists.txt is everywhere;
# - a release made from an export of the sources without git history is the same.
# Expects build/linux and build/windows to be built (scripts/test.sh does that first).
set -Eeuo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(sed -n 's/^project(formrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
prefix=$root/build/windows/wineprefix
fail() {
  echo "check-packages: FAILED: $*" >&2
  exit 1
}
# A command that fails outside a check of its own still says where and how (in this shell only:
# a command substitution may end with a status that its caller expects).
trap 'status=$?; [ "$BASHPID" != "$$" ] || fail "line $LINENO: $BASH_COMMAND ended with status $status"' ERR
ok() { echo "check-packages: ok: $*"; }
# One wineserver, started before the checks and ended with them, serves every Windows program
# they run: no run meets a server that is shutting down, and no server outlives this script.
wine_run() { "$root/cmake/wine-run.sh" "$prefix" "$@"; }
wineserver_of_prefix() { WINEPREFIX=$prefix WINEDEBUG=-all wineserver "$@"; }
stop_wineserver() {
  wineserver_of_prefix -k 2>/dev/null || true
  wineserver_of_prefix -w
}
scratch=$(mktemp -d)
trap 'stop_wineserver; rm -rf "$scratch"' EXIT
# formrow.exe on the sample mail in FOLDER: windows_formrow FOLDER PROGRAM
windows_formrow() {
  local status=0
  cp sample/mail.txt "$1/"
  (cd "$1" && wine_run "$2" 2>"$1.wine-errors") || status=$?
  [ "$status" -eq 0 ] || fail "$2 under Wine ended with status $status; prot.txt: $(cat "$1/prot.txt" 2>&1);" \
    "Wine: $(cat "$1.wine-errors")"
}
run_as_root=()
[ "$(id -u)" -eq 0 ] || run_as_root=(unshare --user --map-root-user)
release=$scratch/release
zip=$release/formrow-$version-win64.zip
deb=$release/formrow_${version}_amd64.deb
tarball=$release/formrow-$version-linux-x86_64.tar.gz
program=build/linux/bin/formrow
deliver=build/linux/bin/formrow-deliver
fetch=build/linux/bin/formrow-fetch
encoded=tests/data/delivered/folded-encoded-headers


# The version set in CMakeLists.txt is in CHANGELOG.md and both programs' --version.
check_version() {
  [ -n "$version" ] || fail "no version in CMakeLists.txt"
  grep -q "^## $version " CHANGELOG.md || fail "CHANGELOG.md has no entry for $version"
  [ "$(build/linux/bin/formrow --version)" = "formrow $version" ] || fail "formrow --version says $(build/linux/bin/formrow --version)"
  [ "$(build/linux/bin/formrow-deliver --version)" = "formrow-deliver $version" ] || fail "formrow-deliver --version"
  [ "$(build/linux/bin/formrow-fetch --version)" = "formrow-fetch $version" ] || fail "formrow-fetch --version"
  ok "version $version in CMakeLists.txt, CHANGELOG.md and the programs' --version"
}

# Two builds of the release, bit for bit the same, with checksums that verify.
make_release_twice() {
  bash scripts/package.sh "$release" >/dev/null
  bash scripts/package.sh "$scratch/again" >/dev/null
  for package in "$release"/*; do
    cmp -s "$package" "$scratch/again/$(basename "$package")" || fail "$(basename "$package") differs between two builds"
  done
  [ "$(ls "$release" | wc -l)" -eq 7 ] || fail "the release holds $(ls "$release" | tr '\n' ' ')"
  ok "two package builds of this commit are identical: $(cd "$release" && sha256sum formrow*.zip formrow*.gz formrow*.deb | awk '{printf "%s %s; ", $2, $1}')"
  (cd "$release" && sha256sum --quiet -c ./*.sha256) || fail "the checksums do not verify"
  ok "sha256sum -c verifies every package"
}

# The SBOM parses and names what each program links.
check_sbom() {
  python3 - "$release/formrow-$version.spdx.json" <<'PY' || fail "the SBOM is not what it must be"
import json, sys
sbom = json.load(open(sys.argv[1]))
assert sbom["spdxVersion"] == "SPDX-2.3" and sbom["dataLicense"] == "CC0-1.0"
names = {p["SPDXID"]: (p["name"], p["versionInfo"]) for p in sbom["packages"]}
links = {(r["spdxElementId"], r["relatedSpdxElement"]) for r in sbom["relationships"]
         if r["relationshipType"] == "STATIC_LINK"}
expected = {"formrow": ["glibc", "gcc-12"],
            "formrow-deliver": ["glibc", "gcc-12", "openssl"],
            "formrow-fetch": ["glibc", "gcc-12", "openssl", "curl"],
            "formrow.exe": ["mingw-w64", "gcc-mingw-w64"],
            "formrow-fetch.exe": ["mingw-w64", "gcc-mingw-w64", "curl"]}
for program, components in expected.items():
    program_id = "SPDXRef-Program-" + program.replace(".", "-")
    linked = {names[c][0] for p, c in links if p == program_id}
    assert set(components) <= linked, (program, linked)
    for p, c in links:
        assert names[c][1], c
print("sbom: " + "; ".join(f"{program}: " + ", ".join(sorted(f"{names[c][0]} {names[c][1]}"
      for p, c in links if p == "SPDXRef-Program-" + program.replace(".", "-")))
      for program in expected))
PY
  ok "the SBOM is SPDX 2.3 and names what each program links"
}

# formrow.exe and formrow-fetch.exe: subsystem, imports, hardening, version resource, manifest.
check_windows_program() {
  local exe=$1 name
  name=$(basename "$exe")
  objdump=x86_64-w64-mingw32-objdump
  headers=$("$objdump" -p "$exe")
  imports=$(echo "$headers" | sed -n 's/.*DLL Name: //p')
  grep -q 'Subsystem[[:space:]]*00000002' <<<"$headers" || fail "$name is not of the graphical subsystem"
  characteristics=$(echo "$headers" | sed -n 's/^DllCharacteristics[[:space:]]*//p')
  (((16#$characteristics & 16#8000) != 0)) || fail "$name is not Terminal Server aware ($characteristics)"
  symbols=$(x86_64-w64-mingw32-nm "$exe")
  grep -q ' T __stack_chk_fail$' <<<"$symbols" || fail "$name has no stack protector"
  ok "$name: PE subsystem 2 (Windows GUI), DllCharacteristics $characteristics (TERMINAL_SERVER_AWARE), stack protector linked in"
  system_dlls=" kernel32.dll msvcrt.dll advapi32.dll user32.dll ntdll.dll ucrtbase.dll bcrypt.dll crypt32.dll ncrypt.dll ws2_32.dll shell32.dll mpr.dll "
  for dll in $imports; do
    lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
    case "$system_dlls" in
      *" $lower "*) ;;
      *) fail "$name imports $dll, which is no Windows system DLL" ;;
    esac
  done
  ok "$name imports only system DLLs: $(tr '\n' ' ' <<<"$imports")"
  resource_strings=$(strings -el "$exe")
  resource_version=$(echo "$resource_strings" | grep -A1 -x ProductVersion | tail -n 1)
  [ "$resource_version" = "$version" ] || fail "$name: version resource says '$resource_version'"
  [ "$(echo "$resource_strings" | grep -A1 -x OriginalFilename | tail -n 1)" = "$name" ] ||
    fail "$name: version resource names another file"
  for field in ProductName FileDescription LegalCopyright FileVersion; do
    grep -qx "$field" <<<"$resource_strings" || fail "$name: version resource lacks $field"
  done
  strings "$exe" >"$scratch/strings.txt"
  grep -q 'requestedExecutionLevel level="asInvoker"' "$scratch/strings.txt" || fail "$name: no asInvoker manifest"
  ok "$name: version resource $resource_version, manifest asInvoker"
}

# The zip holds what a release must; its texts have CR LF.
check_zip() {
  expected_zip="formrow-$version-win64/CHANGELOG.txt
formrow-$version-win64/LICENSE.txt
formrow-$version-win64/README.txt
formrow-$version-win64/formrow-fetch-task.xml
formrow-$version-win64/formrow-fetch.exe
formrow-$version-win64/formrow-task.xml
formrow-$version-win64/formrow.exe
formrow-$version-win64/sample/
formrow-$version-win64/sample/mail.txt"
  [ "$(unzip -Z1 "$zip" | sort)" = "$expected_zip" ] || fail "the zip holds: $(unzip -Z1 "$zip" | tr '\n' ' ')"
  unzip -q "$zip" -d "$scratch/zip"
  unpacked=$scratch/zip/formrow-$version-win64
  [ "$(head -c 31 "$unpacked/README.txt")" = "# formrow: the guide for the of" ] || fail "README.txt is not the office's guide"
  ! grep -qE '^## (Building|Performance|Source layout)' "$unpacked/README.txt" || fail "README.txt holds the developers' sections"
  for text in README.txt LICENSE.txt CHANGELOG.txt; do
    [ "$(grep -c $'\r$' "$unpacked/$text")" -eq "$(wc -l <"$unpacked/$text")" ] || fail "$text has lines without CR LF"
  done
  grep -q '^MIT License' "$unpacked/LICENSE.txt" && grep -q 'Debian source package mingw-w64' "$unpacked/LICENSE.txt" &&
    grep -q 'Debian source package gcc-mingw-w64' "$unpacked/LICENSE.txt" &&
    grep -q 'Debian source package curl' "$unpacked/LICENSE.txt" || fail "LICENSE.txt lacks the licence or the notices"
  ok "$(basename "$zip") holds the programs, guide, licence with notices, changelog, sample mail and tasks, texts with CR LF"
}

# The program from the zip writes what the Linux build writes.
check_zip_program_runs() {
  mkdir "$scratch/win" "$scratch/linux"
  cmp "$unpacked/sample/mail.txt" sample/mail.txt || fail "the zip's sample mail is not sample/mail.txt"
  windows_formrow "$scratch/win" "$unpacked/formrow.exe"
  cp sample/mail.txt "$scratch/linux/"
  (cd "$scratch/linux" && "$root/build/linux/bin/formrow")
  for file in tabelle.csv prot.txt; do
    cmp "$scratch/win/$file" "$scratch/linux/$file" || fail "$file differs between the builds"
  done
  ok "the unpacked formrow.exe under Wine writes the same tabelle.csv and prot.txt as the Linux build"
}

# A throwaway certificate signs formrow.exe, and the signature verifies.
check_signature() {
  # A throwaway certificate signs formrow.exe as an office signs it with its own; the signature
  # must verify against that certificate.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=formrow package check" \
    -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>"$scratch/req.txt" ||
    fail "openssl makes no certificate: $(cat "$scratch/req.txt")"
  FORMROW_SIGN_PASSWORD='throwaway pass' && export FORMROW_SIGN_PASSWORD
  openssl pkcs12 -export -inkey "$scratch/key.pem" -in "$scratch/cert.pem" -out "$scratch/sign.pfx" \
    -passout env:FORMROW_SIGN_PASSWORD
  for exe in formrow.exe formrow-fetch.exe; do
    cp "$unpacked/$exe" "$scratch/signed-$exe"
    bash scripts/sign-windows.sh "$scratch/signed-$exe" "$scratch/sign.pfx" >/dev/null
    osslsigncode verify -in "$scratch/signed-$exe" -CAfile "$scratch/cert.pem" >"$scratch/verify.txt" 2>&1 ||
      fail "the signature of $exe does not verify: $(tail -n 3 "$scratch/verify.txt")"
    grep -q 'Signature verification: ok' "$scratch/verify.txt" || fail "osslsigncode says of $exe: $(cat "$scratch/verify.txt")"
  done
  unset FORMROW_SIGN_PASSWORD
  mkdir "$scratch/signed-run"
  windows_formrow "$scratch/signed-run" "$scratch/signed-formrow.exe"
  cmp "$scratch/signed-run/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "the signed formrow.exe writes another table"
  ok "scripts/sign-windows.sh signs formrow.exe and formrow-fetch.exe with a throwaway certificate; the signatures verify and the signed formrow.exe runs"
}

# formrow's example task has no trigger; formrow-fetch's starts it every five minutes, without a
# login; the Task Scheduler imports both.
check_task() {
  # formrow runs once per saved mail: a task that starts it on a timer, at a time, on a calendar,
  # at logon or any other trigger, or again and again, appends the same mail over and over.
  # formrow-fetch hands over only the mails it has not handed over yet: its task repeats.
  task_text() { # a task file, UTF-8 or UTF-16
    if [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' ')" = fffe ]; then
      iconv -f UTF-16 -t UTF-8 "$1"
    else
      cat "$1"
    fi
  }
  starts_on_its_own() { grep -Eq '<[A-Za-z]*Trigger[ />]|<Repetition[ >]' <<<"$(task_text "$1")"; }
  printf '<Triggers><TimeTrigger><Repetition><Interval>PT5M</Interval></Repetition></TimeTrigger></Triggers>' >"$scratch/timer.xml"
  printf '<Triggers>\n  <CalendarTrigger>\n' | iconv -f UTF-8 -t UTF-16 >"$scratch/calendar.xml"
  for refused in "$scratch/timer.xml" "$scratch/calendar.xml"; do
    starts_on_its_own "$refused" || fail "the trigger check does not see the trigger in $refused"
  done
  for task in "$unpacked/formrow-task.xml" $(git ls-files '*.xml' '*.xml.in' | grep -v formrow-fetch-task); do
    ! starts_on_its_own "$task" || fail "$task starts formrow on a trigger or repeats it"
  done
  ok "no task starts formrow on a trigger or repeats it"
  # The tasks by what they hold: Wine's schtasks stores a task without its trigger, principal
  # and action and still answers 0, so an import under Wine proves nothing (the guide says
  # that the import itself is proven only on Windows).
  python3 - "$unpacked/formrow-fetch-task.xml" "$unpacked/formrow-task.xml" <<'PYTHON' ||
import sys
import xml.etree.ElementTree as tree
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
def read(path):
    return tree.fromstring(open(path, "rb").read().decode("utf-16"))
fetch, formrow = read(sys.argv[1]), read(sys.argv[2])
def text(task, path):
    found = task.find(path, ns)
    return None if found is None else (found.text or "").strip()
wanted = {
    "t:Triggers/t:TimeTrigger/t:Repetition/t:Interval": "PT5M",
    "t:Triggers/t:TimeTrigger/t:Enabled": "true",
    "t:Principals/t:Principal/t:LogonType": "Password",
    "t:Settings/t:MultipleInstancesPolicy": "IgnoreNew",
    "t:Settings/t:ExecutionTimeLimit": "PT1H",
    "t:Actions/t:Exec/t:Command": r"C:\Program Files\formrow\formrow-fetch.exe",
    "t:Actions/t:Exec/t:Arguments": r'"C:\Formulare"',
}
wrong = [f"{path} is {text(fetch, path)!r}, not {value!r}" for path, value in wanted.items()
         if text(fetch, path) != value]
if formrow.find("t:Triggers/*", ns) is not None or text(formrow, "t:Actions/t:Exec/t:Command") is None:
    wrong.append("formrow-task.xml starts on a trigger, or starts nothing")
print("\n".join(wrong))
sys.exit(1 if wrong else 0)
PYTHON
    fail "the task files do not hold what the guide says"
  grep -q '<Exec>' <<<"$(task_text "$unpacked/formrow-task.xml")" || fail "formrow-task.xml starts nothing"
  # The guide's line for formrow-fetch's task imports the file that --task writes, as the
  # account of the task (the tests of the Windows build check that --task says it so).
  read -ra create <<<"$(python3 tests/support/guide_recipes.py --get fetch-schtasks)"
  [ "${create[*]}" = 'schtasks /Create /TN formrow-fetch /XML "\\server\share\Anmeldungen\formrow-fetch-task.xml" /RU OFFICE\anmeldung /RP' ] ||
    fail "the guide's schtasks line is: ${create[*]}"
  ok "formrow-fetch-task.xml starts formrow-fetch.exe in the folder every five minutes, without a login (its password kept), never twice at once, at most an hour; formrow-task.xml starts formrow only when run"
}

# The Linux programs need no shared object and are hardened.
check_linux_programs() {
  for linked in "$program" "$deliver" "$fetch"; do
    segments=$(readelf -lW "$linked")
    dynamic=$(readelf -dW "$linked")
    ! grep -q 'program interpreter' <<<"$segments" || fail "$linked asks for a program interpreter"
    ! grep -q '(NEEDED)' <<<"$dynamic" || fail "$linked needs shared objects: $(grep '(NEEDED)' <<<"$dynamic")"
    grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$linked is not bound at once (BIND_NOW)"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "$linked has no RELRO segment"
    grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$linked is no position-independent executable"
    ok "$(basename "$linked") needs no shared object, full RELRO with BIND_NOW, PIE (file: $(file -b "$linked" | cut -d, -f1,4))"
  done
  # What the compiler put into the project's own objects.
  objects=$(find build/linux/CMakeFiles/formrow_core.dir build/linux/CMakeFiles/formrow_mail_decoding.dir \
    build/linux/CMakeFiles/formrow_delivery.dir build/linux/CMakeFiles/formrow-deliver.dir \
    build/linux/CMakeFiles/formrow_fetching.dir build/linux/CMakeFiles/formrow-fetch.dir -name '*.o')
  stack_protected=0 fortified=0 cet=0
  for object in $objects; do
    symbols=$(nm "$object")
    notes=$(readelf -n "$object")
    grep -q ' U __stack_chk_fail$' <<<"$symbols" && stack_protected=$((stack_protected + 1))
    grep -qE ' U __[a-z_]+_chk$' <<<"$symbols" && fortified=$((fortified + 1))
    grep -q 'x86 feature: IBT, SHSTK' <<<"$notes" && cet=$((cet + 1))
  done
  [ "$stack_protected" -gt 0 ] || fail "no project object calls __stack_chk_fail (no stack protector)"
  [ "$fortified" -gt 0 ] || fail "no project object calls a fortified C library function (no _FORTIFY_SOURCE)"
  [ "$cet" -eq "$(echo "$objects" | wc -w)" ] || fail "only $cet of the objects are built with -fcf-protection"
  ok "project objects: $stack_protected with the stack protector, $fortified with fortified calls, all $cet with IBT and SHSTK"
}

# --help, --version and a wrong argument touch no file.
check_arguments() {
  # --help, --version and a wrong argument touch no file.
  mkdir "$scratch/args"
  cp sample/mail.txt "$scratch/args/"
  printf 'kept\r\n' >"$scratch/args/tabelle.csv"
  before=$(cd "$scratch/args" && ls -la --time-style=+%s.%N && md5sum ./*)
  for run in "formrow --help:0" "formrow --version:0" "formrow -v:64" "formrow a b:64" \
    "formrow-deliver --help:0" "formrow-deliver --version:0" "formrow-fetch --help:0" \
    "formrow-fetch --version:0" "formrow-fetch:64"; do
    command=${run%:*}
    # shellcheck disable=SC2086
    status=0 && (cd "$scratch/args" && "$root/build/linux/bin/"$command >/dev/null 2>&1 </dev/null) || status=$?
    [ "$status" -eq "${run##*:}" ] || fail "$command ended with $status"
  done
  [ "$(cd "$scratch/args" && ls -la --time-style=+%s.%N && md5sum ./*)" = "$before" ] || fail "an argument run touched the folder"
  ok "--help and --version exit 0, a wrong argument 64, and none of them touches the folder"
}

# Both programs run in a root that holds nothing else.
check_empty_root() {
  # Run both in a root that holds nothing but the programs and a mail: nothing to load there, no
  # charset module either. An encoded mail must still become its saved copy.
  mkdir -p "$scratch/bare/in"
  cp "$program" "$deliver" "$fetch" "$scratch/bare/"
  cp sample/mail.txt "$scratch/bare/"
  cp "$encoded.eml" "$scratch/bare/mail.eml"
  "${run_as_root[@]}" chroot "$scratch/bare" /formrow || fail "formrow does not run in an empty root"
  cmp "$scratch/bare/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow in an empty root writes another table"
  "${run_as_root[@]}" chroot "$scratch/bare" /formrow-deliver /in <"$scratch/bare/mail.eml" ||
    fail "formrow-deliver does not run in an empty root"
  cmp "$scratch/bare/in/mail.txt" "$encoded.saved" || fail "formrow-deliver in an empty root stores another mail"
  # formrow-fetch starts, reads its settings and its password file, and says plainly that the
  # server is not there (no name service, no certificate store needed to get that far).
  mkdir -p "$scratch/bare/fetched"
  printf 'server = 127.0.0.1\nport = 9\naccount = a\npassword_file = /pw\n' >"$scratch/bare/fetched/formrow-fetch.conf"
  printf 'secret\n' >"$scratch/bare/pw" && chmod 600 "$scratch/bare/pw"
  status=0 && "${run_as_root[@]}" chroot "$scratch/bare" /formrow-fetch /fetched 2>/dev/null || status=$?
  [ "$status" -eq 75 ] && grep -q "cannot be reached" "$scratch/bare/fetched/formrow-fetch.txt" ||
    fail "formrow-fetch in an empty root: exit $status, $(cat "$scratch/bare/fetched/formrow-fetch.txt" 2>/dev/null)"
  ok "formrow, formrow-deliver and formrow-fetch run in a root that holds no library: the encoded mail is stored as its saved copy"
}

# The .deb passes lintian and depends on nothing.
check_deb() {
  lintian_status=0
  lintian_output=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
  lintian_output=$(grep -v 'running with root privileges' <<<"$lintian_output" || true)
  [ "$lintian_status" -eq 0 ] && [ -z "$lintian_output" ] || fail "lintian ($lintian_status) says: $lintian_output"
  ok "lintian $(lintian --version | cut -d' ' -f2) finds no error and no warning in $(basename "$deb")"
  [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the .deb depends on $(dpkg-deb -f "$deb" Depends)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the .deb has version $(dpkg-deb -f "$deb" Version)"
  static_built_using=$(dpkg-deb -f "$deb" Static-Built-Using)
  for source in glibc gcc-12 openssl curl; do
    grep -q "$source (= " <<<"$static_built_using" || fail "Static-Built-Using lacks $source: $static_built_using"
  done
  ok "$(basename "$deb") depends on no package; Static-Built-Using: $static_built_using"
}

# The man pages render without warnings.
check_man_pages() {
  mkdir "$scratch/man"
  dpkg-deb -x "$deb" "$scratch/deb-files"
  for page in formrow.1 formrow-deliver.1 formrow-fetch.1; do
    gunzip -c "$scratch/deb-files/usr/share/man/man1/$page.gz" >"$scratch/man/$page"
    warnings=$(LC_ALL=C.UTF-8 groff -man -ww -Tutf8 -z "$scratch/man/$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
    grep -q "formrow $version" "$scratch/man/$page" || fail "$page does not name version $version"
  done
  ok "the man pages formrow(1), formrow-deliver(1) and formrow-fetch(1) render with groff -man -ww without a warning"
}

# The .deb installs into an empty root, runs and is removed cleanly.
check_deb_installs() {
  target=$scratch/root
  mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
  touch "$target/var/lib/dpkg/status"
  dpkg --root="$target" --force-not-root --force-script-chrootless -i "$deb" >/dev/null
  for installed in usr/bin/formrow usr/bin/formrow-deliver usr/bin/formrow-fetch \
    usr/share/man/man1/formrow-fetch.1.gz usr/share/doc/formrow/README.md \
    usr/share/doc/formrow/copyright usr/share/doc/formrow/changelog.gz \
    usr/share/doc/formrow/sample/mail.txt usr/share/man/man1/formrow.1.gz; do
    [ -f "$target/$installed" ] || fail "the .deb did not install /$installed"
  done
  mkdir "$scratch/deb" && cp sample/mail.txt "$scratch/deb/"
  (cd "$scratch/deb" && "$target/usr/bin/formrow")
  cmp "$scratch/deb/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "the installed formrow writes another table"
  dpkg --root="$target" --force-not-root --force-script-chrootless -r formrow >/dev/null
  [ -z "$(find "$target/usr" -type f 2>/dev/null)" ] || fail "files left after removal: $(find "$target/usr" -type f)"
  ok "$(basename "$deb") installs into an empty package database, runs and removes cleanly"
}

# The .deb installs and runs on Debian 11.
check_debian_11() {
  # An older release (Debian 11, C library 2.31), made from Debian's packages once per build
  # folder: the .deb installs there with its own dpkg and runs, and formrow-deliver converts an
  # encoded mail the same way there.
  older=build/linux/bullseye-root
  if [ ! -f "$older/.complete" ]; then
    rm -rf "$older"
    # From the mirror that the machine's apt sources name for its own Debian release.
    mirror=$(python3 scripts/apt-source-lines.py --mirror "$(. /etc/os-release && echo "$VERSION_CODENAME")")
    "${run_as_root[@]}" debootstrap --variant=minbase bullseye "$older" "$mirror" >/dev/null ||
      fail "debootstrap of Debian 11 failed"
    touch "$older/.complete"
  fi
  check=$older/tmp/formrow-check
  rm -rf "$check" && mkdir -p "$check/delivered" "$check/encoded"
  cp "$deb" sample/mail.txt "$check/"
  cp "$encoded.eml" "$check/encoded.eml"
  # Installed and removed as the guide says (its recipe, word for word).
  install=$(python3 tests/support/guide_recipes.py --get install-deb VERSION "$version" | sed 's/^sudo //')
  "${run_as_root[@]}" chroot "$older" sh -e -c "
    cd /tmp/formrow-check && $install >/dev/null 2>&1
    formrow
    formrow-deliver /tmp/formrow-check/delivered </tmp/formrow-check/mail.txt
    formrow-deliver /tmp/formrow-check/encoded </tmp/formrow-check/encoded.eml
    apt-get remove -y formrow >/dev/null 2>&1" || fail "the .deb does not install (\"$install\") or run on Debian 11"
  cmp "$check/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow on Debian 11 writes another table"
  cmp "$check/encoded/mail.txt" "$encoded.saved" || fail "formrow-deliver on Debian 11 stores another mail"
  [ "$(cut -d';' -f1-4 "$check/delivered/tabelle.csv" | tail -n 1)" = "$(cut -d';' -f1-4 "$scratch/linux/tabelle.csv" | tail -n 1)" ] ||
    fail "formrow-deliver on Debian 11 stores another row"
  ok "$(basename "$deb") installs with the guide's \"$install\" and runs on Debian 11 ($("${run_as_root[@]}" chroot "$older" ldd --version | head -n 1)); the encoded mail is stored as its saved copy there too"

  # The tarball, installed and removed by the guide's commands: nothing of it is left (no file,
  # nothing named formrow; tar may leave the empty folders of /usr/local's layout it made).
  cp "$tarball" "$check/"
  python3 tests/support/guide_recipes.py --get install-tarball VERSION "$version" | sed 's/^sudo //' >"$check/install.sh"
  python3 tests/support/guide_recipes.py --get remove-tarball | sed 's/sudo //' >"$check/remove.sh"
  "${run_as_root[@]}" chroot "$older" sh -e -c "
    find /usr/local ! -type d -o -name 'formrow*' | sort >/tmp/formrow-check/before.txt
    cd /tmp/formrow-check && sh -e install.sh
    mkdir from-tarball && cd from-tarball && cp ../mail.txt . && /usr/local/bin/formrow
    man -w formrow >/dev/null 2>&1 || test -f /usr/local/share/man/man1/formrow.1
    sh -e /tmp/formrow-check/remove.sh
    find /usr/local ! -type d -o -name 'formrow*' | sort >/tmp/formrow-check/after.txt" ||
    fail "the tarball does not install, run or go by the guide's commands on Debian 11"
  cmp "$check/from-tarball/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow from the tarball writes another table on Debian 11"
  cmp "$check/before.txt" "$check/after.txt" || fail "the guide's removal of the tarball leaves: $(diff "$check/before.txt" "$check/after.txt")"
  ok "$(basename "$tarball") installs, runs and is removed without a trace by the guide's commands on Debian 11"
}

# The tarball holds what it must, and formrow runs from it.
check_tarball() {
  expected_tarball="formrow-$version-linux-x86_64/bin/
formrow-$version-linux-x86_64/bin/formrow
formrow-$version-linux-x86_64/bin/formrow-deliver
formrow-$version-linux-x86_64/bin/formrow-fetch
formrow-$version-linux-x86_64/share/
formrow-$version-linux-x86_64/share/doc/
formrow-$version-linux-x86_64/share/doc/formrow/
formrow-$version-linux-x86_64/share/doc/formrow/CHANGELOG.md
formrow-$version-linux-x86_64/share/doc/formrow/LICENSE
formrow-$version-linux-x86_64/share/doc/formrow/README.md
formrow-$version-linux-x86_64/share/doc/formrow/THIRD-PARTY-NOTICES.txt
formrow-$version-linux-x86_64/share/doc/formrow/sample/
formrow-$version-linux-x86_64/share/doc/formrow/sample/mail.txt
formrow-$version-linux-x86_64/share/doc/formrow/sign-windows.sh
formrow-$version-linux-x86_64/share/man/
formrow-$version-linux-x86_64/share/man/man1/
formrow-$version-linux-x86_64/share/man/man1/formrow-deliver.1
formrow-$version-linux-x86_64/share/man/man1/formrow-fetch.1
formrow-$version-linux-x86_64/share/man/man1/formrow.1"
  [ "$(tar tzf "$tarball" | sort)" = "$expected_tarball" ] || fail "the tarball holds: $(tar tzf "$tarball" | tr '\n' ' ')"
  mkdir "$scratch/tarball" && tar xzf "$tarball" -C "$scratch/tarball"
  unpacked=$scratch/tarball/formrow-$version-linux-x86_64
  for source in glibc gcc-12 openssl curl; do
    grep -q "Debian source package $source " "$unpacked/share/doc/formrow/THIRD-PARTY-NOTICES.txt" ||
      fail "the notices lack $source"
  done
  mkdir "$scratch/from-tarball" && cp "$unpacked/share/doc/formrow/sample/mail.txt" "$scratch/from-tarball/"
  (cd "$scratch/from-tarball" && "$unpacked/bin/formrow")
  cmp "$scratch/from-tarball/tabelle.csv" "$scratch/linux/tabelle.csv" || fail "formrow from the tarball writes another table"
  ok "$(basename "$tarball") holds the programs, man pages, guide, licence, notices, changelog, sample mail and signing script, and formrow runs"
}

# A release made as a packager makes it: from an export of the sources without git history
# (git archive), with the programs this build made. It must be the release made from the clone,
# byte for byte (its changelog dated from CHANGELOG.md, its time stamps from the export's).
check_release_from_export() {
  local export=$scratch/export
  mkdir "$export"
  git archive HEAD | tar -x -C "$export"
  ln -s "$root/build" "$export/build"
  (cd "$export" && ! git rev-parse --git-dir >/dev/null 2>&1) || fail "the export is inside a git work tree"
  (cd "$export" && bash scripts/package.sh "$scratch/from-export" >/dev/null)
  for package in "$release"/*; do
    cmp -s "$package" "$scratch/from-export/$(basename "$package")" ||
      fail "$(basename "$package") made from an export without git history differs from the clone's"
  done
  ok "a release made from an export without git history is the clone's, byte for byte"
}

[ -d "$prefix" ] || fail "no Wine prefix at $prefix: the windows preset's tests make it"
stop_wineserver # the Windows tests' server may still be ending; a second one would not start
wineserver_of_prefix --persistent
check_version
make_release_twice
check_release_from_export
check_sbom
check_windows_program build/windows/bin/formrow.exe
check_windows_program build/windows/bin/formrow-fetch.exe
check_zip
check_zip_program_runs
check_signature
check_task
check_linux_programs
check_arguments
check_empty_root
check_deb
check_man_pages
check_deb_installs
check_debian_11
check_tarball
echo "check-packages: all package checks passed"
