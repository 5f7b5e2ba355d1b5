#!/usr/bin/env bash
# Builds libcurl from Debian's source package, for formrow-fetch, as a static library with
# IMAP over TLS and as little else as builds:
#   build-curl.sh linux|windows SOURCES_DIR PREFIX
# linux: TLS by OpenSSL (Debian's static libssl and libcrypto), certificates from the system's
# store, host names resolved by c-ares (Debian's static libcares: /etc/hosts and DNS read by
# the library itself, so that the static program never loads a name service module of the
# system it runs on); windows (MinGW-w64): TLS by Schannel, certificates from Windows' store.
# Nothing is done when PREFIX/lib/libcurl.a was built by this script as it stands.
#
# HTTP stays built: Debian's patch for CVE-2023-38039 calls Curl_bump_headersize() from the
# protocol code shared with IMAP, and without HTTP that does not link. No program of formrow
# speaks HTTP.
set -euo pipefail
system=$1
sources=$(mkdir -p "$2" && cd "$2" && pwd)
prefix=$(mkdir -p "$3" && cd "$3" && pwd)
# One build at a time in a prefix (the mutation check's copies configure at once, sharing it).
exec 9>"$prefix/.lock"
flock 9
# Built already by this script as it stands, from the source that versions.txt names: nothing
# to do (and nothing fetched or removed).
built_with="$system $(sha256sum <"$0" | cut -d' ' -f1) $(cat "$sources/versions.txt" 2>/dev/null || true)"
if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/built-with.txt" 2>/dev/null)" = "$built_with" ]; then
  exit 0
fi
bash "$(dirname "$0")/fetch-sources.sh" "$sources" curl >&2
built_with="$system $(sha256sum <"$0" | cut -d' ' -f1) $(cat "$sources/versions.txt")"
source_dir=$sources/$(sed -n 's/^curl [^ ]* //p' "$sources/versions.txt")
build=$prefix/build

# Hardened like Debian's own builds, position-independent (the programs are static-pie), and no
# build path inside the objects, so that two builds of one commit are identical.
flags="-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -ffile-prefix-map=$source_dir=curl -ffile-prefix-map=$build=curl"
options=(--prefix="$prefix" --disable-shared --enable-static --disable-manual
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-smtp --disable-gopher --disable-mqtt
  --disable-smb --disable-ntlm --disable-ntlm-wb --disable-cookies --disable-alt-svc
  --disable-hsts --disable-proxy --disable-unix-sockets --disable-netrc --disable-dateparse
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-nghttp2
  --without-libidn2 --without-librtmp --without-libssh2 --without-libssh --without-gssapi
  --disable-versioned-symbols)
case $system in
  linux)
    options+=(--with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
      --with-ca-path=/etc/ssl/certs --enable-ares CFLAGS="$flags -fPIC -fcf-protection")
    ;;
  windows)
    options+=(--host=x86_64-w64-mingw32 --with-schannel --without-openssl
      CC=x86_64-w64-mingw32-gcc-posix CFLAGS="$flags")
    ;;
  *)
    echo "build-curl: linux or windows, not $system" >&2
    exit 2
    ;;
esac
rm -rf "$build" "$prefix/lib" "$prefix/include" && mkdir -p "$build"
(cd "$build" && "$source_dir/configure" "${options[@]}") >"$prefix/configure.log" 2>&1 || {
  tail -n 40 "$prefix/configure.log" >&2
  exit 1
}
jobs=$(nproc 2>/dev/null || echo 2)
(make -C "$build/lib" -j"$jobs" && make -C "$build/lib" install &&
  make -C "$build/include" install) >"$prefix/build.log" 2>&1 || {
  tail -n 40 "$prefix/build.log" >&2
  exit 1
}
rm -rf "$build"
echo "$built_with" >"$prefix/built-with.txt"
echo "build-curl: libcurl for $system in $prefix" >&2
