#!/usr/bin/env bash
# Fetches the Debian source packages of GLib and GMime and builds GLib as static libraries,
# for formrow-deliver, which links both into one static program (CMake compiles GMime itself
# from the fetched sources, see cmake/MimeLibraries.cmake):
#   build-mime-libraries.sh DIR
# DIR/src holds the unpacked sources, DIR/prefix the built GLib, DIR/versions.txt a line
# "package version folder" for each source package (read by the build, and by the packaging
# for its notices and SBOM). Nothing is done when DIR/versions.txt exists.
#
# Why from source: Debian's libgmime-3.0.a needs gpgme and libidn2, and Debian's libgio-2.0.a
# needs libmount, none of which Debian ships as a static library. Built here, GLib leaves out
# libmount, SELinux and extended attributes, and GMime its cryptography, which delivering a
# form mail never touches. The sources come through apt from the machine's own sources (their
# deb-src entries: scripts/apt-source-lines.py), checked against their signed indexes, with
# apt's own state kept inside DIR so that the system's is untouched.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
if [ -f "$dir/versions.txt" ]; then
  exit 0
fi
rm -rf "$dir/src" "$dir/apt" "$dir/glib-build" "$dir/prefix"
mkdir -p "$dir/src" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"

# The deb-src entries of the machine's own apt sources: its mirror or proxy serves them.
mkdir -p "$dir/apt/sources.list.d"
python3 "$(dirname "$0")/apt-source-lines.py" "$dir/apt"
mv "$dir/apt/deb-src.sources" "$dir/apt/sources.list.d/"
apt=(apt-get -qq -o "Dir::Etc::SourceList=$dir/apt/sources.list"
  -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d"
  -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
  -o APT::Sandbox::User=root)
# A source that has no source packages (a vendor's) fails its update; the others still serve.
"${apt[@]}" update || echo "build-mime-libraries: not every apt source has source packages" >&2
(cd "$dir/src" && "${apt[@]}" source glib2.0 gmime >/dev/null)

glib_source=$(find "$dir/src" -maxdepth 1 -type d -name 'glib2.0-*' | head -n 1)
gmime_source=$(find "$dir/src" -maxdepth 1 -type d -name 'gmime-*' | head -n 1)
[ -n "$glib_source" ] && [ -n "$gmime_source" ] || {
  echo "build-mime-libraries: the sources did not unpack" >&2
  exit 1
}

# Position-independent (the programs are static-pie) and hardened like Debian's own builds;
# no build path inside the objects, so that two builds of one commit are identical.
hardening="-fstack-protector-strong -D_FORTIFY_SOURCE=2 -fcf-protection -ffile-prefix-map=$dir/="
meson setup "$dir/glib-build" "$glib_source" --prefix="$dir/prefix" --libdir=lib \
  --default-library=static --buildtype=release -Db_pie=true -Dc_args="$hardening" \
  -Dlibmount=disabled -Dselinux=disabled -Dxattr=false -Dlibelf=disabled -Dnls=disabled \
  -Dtests=false -Dinstalled_tests=false -Dman=false -Dgtk_doc=false -Ddtrace=false \
  -Dsystemtap=false -Dsysprof=disabled -Dglib_debug=disabled -Dbsymbolic_functions=false \
  >"$dir/glib-setup.log" || {
  cat "$dir/glib-setup.log" >&2
  exit 1
}
ninja -C "$dir/glib-build" install >"$dir/glib-build.log" || {
  tail -n 50 "$dir/glib-build.log" >&2
  exit 1
}

version_of() { # the source package version from its .dsc
  sed -n 's/^Version: //p' "$dir/src/$1"_*.dsc | head -n 1
}
{
  echo "glib2.0 $(version_of glib2.0) src/$(basename "$glib_source")"
  echo "gmime $(version_of gmime) src/$(basename "$gmime_source")"
} >"$dir/versions.txt.new"
mv "$dir/versions.txt.new" "$dir/versions.txt"
echo "build-mime-libraries: $(cut -d' ' -f1,2 "$dir/versions.txt" | tr '\n' ' ')in $dir"
