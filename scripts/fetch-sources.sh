#!/usr/bin/env bash
# Fetches Debian source packages, once, for the libraries the build compiles itself:
#   fetch-sources.sh DIR PACKAGE...
# DIR/src holds the unpacked sources (Debian's patches applied), DIR/versions.txt a line
# "package version folder" for each (read by the build, and by the packaging for its notices
# and SBOM). A package that DIR/versions.txt names already is not fetched again.
#
# The sources come through apt from the machine's own apt sources (their deb-src entries:
# scripts/apt-source-lines.py), checked against their signed indexes, with apt's own state kept
# inside DIR so that the system's is untouched.
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
shift
wanted=()
for package in "$@"; do
  grep -q "^$package " "$dir/versions.txt" 2>/dev/null || wanted+=("$package")
done
[ ${#wanted[@]} -gt 0 ] || exit 0

mkdir -p "$dir/src" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" \
  "$dir/apt/sources.list.d"
python3 "$(dirname "$0")/apt-source-lines.py" "$dir/apt"
mv "$dir/apt/deb-src.sources" "$dir/apt/sources.list.d/"
apt=(apt-get -qq -o "Dir::Etc::SourceList=$dir/apt/sources.list"
  -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d"
  -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
  -o APT::Sandbox::User=root)
# A source that has no source packages (a vendor's) fails its update; the others still serve.
"${apt[@]}" update || echo "fetch-sources: not every apt source has source packages" >&2
for package in "${wanted[@]}"; do
  (cd "$dir/src" && "${apt[@]}" source "$package" >/dev/null)
  dsc=$(ls "$dir/src/${package}"_*.dsc | head -n 1)
  version=$(sed -n 's/^Version: //p' "$dsc" | head -n 1)
  upstream=${version#*:}
  upstream=${upstream%-*}
  folder="src/$package-${upstream%+*}"
  [ -d "$dir/$folder" ] || folder=$(cd "$dir" && find src -maxdepth 1 -type d -name "$package-*" | head -n 1)
  [ -n "$folder" ] && [ -d "$dir/$folder" ] || {
    echo "fetch-sources: the source of $package did not unpack" >&2
    exit 1
  }
  echo "$package $version $folder" >>"$dir/versions.txt"
  echo "fetch-sources: $package $version in $dir/$folder"
done
