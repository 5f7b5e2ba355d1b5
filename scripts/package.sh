#!/usr/bin/env bash
# Makes the release from the built programs (build/linux and build/windows), reproducibly: the
# same commit gives the same bytes, because every time stamp is the last commit's
# (SOURCE_DATE_EPOCH) and every list is sorted; from a clone or from an export of the sources
# without git history alike.
#   package.sh [OUT]            (default build/release)
# OUT then holds:
#   formrow-VERSION-win64.zip            formrow.exe, README.txt, LICENSE.txt, CHANGELOG.txt,
#                                        the example task and the sample mail
#   formrow-VERSION-linux-x86_64.tar.gz  bin/, share/man/man1, share/doc/formrow
#   formrow_VERSION_amd64.deb            the same files below /usr, as Debian lays them out
#   NAME.sha256 for each of them         (sha256sum -c NAME.sha256)
#   formrow-VERSION.spdx.json            the SBOM: formrow and what is linked into each program
# FORMROW_MAINTAINER (default "formrow developers <formrow@example.org>") and
# FORMROW_HOMEPAGE (default https://formrow.example.org/) set the .deb's Maintainer and
# Homepage: a packager sets them to their own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(mkdir -p "${1:-build/release}" && cd "${1:-build/release}" && pwd)
version=$(sed -n 's/^project(formrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
maintainer=${FORMROW_MAINTAINER:-formrow developers <formrow@example.org>}
homepage=${FORMROW_HOMEPAGE:-https://formrow.example.org/}
# The last commit's time; in an export without git history (git archive), the time its files
# carry, which is that commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)}
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -f "$out"/formrow*

# --- The zip and the tarball, by CPack (which takes its time stamps from SOURCE_DATE_EPOCH).
cmake --build build/windows >/dev/null
cpack --preset windows >/dev/null
cp "build/windows/packages/formrow-$version-win64.zip" "$out/"
cmake --build build/linux >/dev/null
cpack --preset linux >/dev/null
cp "build/linux/packages/formrow-$version-linux-x86_64.tar.gz" "$out/"

# --- The .deb: the installed files below /usr, Debian's way.
deb=$stage/deb
DESTDIR=$deb cmake --install build/linux --prefix /usr --strip >/dev/null
doc=$deb/usr/share/doc/formrow
# The licence and the notices are the copyright file; the changelog is Debian's.
rm "$doc/LICENSE" "$doc/THIRD-PARTY-NOTICES.txt" "$doc/CHANGELOG.md"
python3 scripts/release.py copyright >"$doc/copyright"
python3 scripts/release.py changelog "$maintainer" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/sign-windows.sh"
gzip -9n "$deb"/usr/share/man/man1/*.1
mkdir -p "$deb/usr/share/lintian/overrides"
cp packaging/lintian-overrides "$deb/usr/share/lintian/overrides/formrow"
mkdir "$deb/DEBIAN"
installed_size=$(du -sk --apparent-size "$deb/usr" | cut -f1)
cat >"$deb/DEBIAN/control" <<CONTROL
Package: formrow
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed_size
Static-Built-Using: $(python3 scripts/release.py static-built-using)
Section: utils
Priority: optional
Homepage: $homepage
Description: append the answers of registration form mails to a table
 formrow reads a registration form's notification mail saved as mail.txt,
 finds the answers behind their labels and appends them as one row to the
 semicolon-separated table tabelle.csv, which opens in any spreadsheet. It
 writes what it did to prot.txt and tells the outcome in its exit status.
 The table is never rewritten: each row is appended in place, flushed to the
 disk, or taken back out completely.
 .
 formrow-deliver is the delivery command for mail systems: it stores each
 mail as a mail program would save it (decoded, in Windows-1252) and runs
 formrow, answering 75 so that the mail system delivers the mail again when
 its row cannot be stored now; a mail that is no registration it keeps aside.
 .
 formrow-fetch takes the form mails from an IMAP mailbox (TLS that checks
 the certificate; passwords or OAuth2 tokens) and hands each to the same
 delivery, started every few minutes by cron or a timer.
 .
 The programs are linked statically and depend on no other package.
CONTROL
(cd "$deb" && find usr -type f | sort | xargs md5sum) >"$deb/DEBIAN/md5sums"
chmod 0644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "$out/formrow_${version}_amd64.deb" >/dev/null

# --- Checksums and the SBOM.
(cd "$out" && for package in formrow*.zip formrow*.tar.gz formrow*.deb; do
  sha256sum "$package" >"$package.sha256"
done)
python3 scripts/release.py sbom "$out/formrow-$version.spdx.json" "$out"/formrow*.zip \
  "$out"/formrow*.tar.gz "$out"/formrow*.deb
echo "package: $(cd "$out" && ls | tr '\n' ' ')in $out"
