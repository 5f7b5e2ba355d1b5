#!/usr/bin/env bash
# Signs formrow.exe with an organisation's code-signing certificate, so that Windows shows who
# published it instead of the warning for unknown programs:
#   FORMROW_SIGN_PASSWORD=... sign-windows.sh EXE PFX [TIMESTAMP_URL]
# EXE is signed in place. PFX is the certificate with its private key (PKCS#12); its password
# comes from the environment variable FORMROW_SIGN_PASSWORD and is handed to osslsigncode
# through a pipe, never on a command line that other users could read. TIMESTAMP_URL, an
# RFC 3161 timestamp server of the certificate's issuer, keeps the signature valid after the
# certificate expires. Needs osslsigncode (Debian: apt install osslsigncode).
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: FORMROW_SIGN_PASSWORD=... sign-windows.sh EXE PFX [TIMESTAMP_URL]" >&2
  exit 64
fi
exe=$1
pfx=$2
timestamp=${3:-}
if [ -z "${FORMROW_SIGN_PASSWORD+set}" ]; then
  echo "sign-windows: set FORMROW_SIGN_PASSWORD to the certificate's password" >&2
  exit 64
fi
command -v osslsigncode >/dev/null || {
  echo "sign-windows: osslsigncode is not installed (apt install osslsigncode)" >&2
  exit 69
}
signed=$(mktemp "$exe.signed.XXXXXX")
trap 'rm -f "$signed"' EXIT
options=(-pkcs12 "$pfx" -readpass /dev/stdin -n formrow -h sha256)
if [ -n "$timestamp" ]; then
  options+=(-ts "$timestamp")
fi
rm -f "$signed"
printf '%s' "$FORMROW_SIGN_PASSWORD" | osslsigncode sign "${options[@]}" -in "$exe" -out "$signed" >/dev/null
mv "$signed" "$exe"
echo "sign-windows: $exe signed with $(basename "$pfx")"
