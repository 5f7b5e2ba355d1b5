#!/usr/bin/env bash
# Installs what building and testing formrow needs from Debian's packages, if anything is
# missing. Needs root (or sudo) only when something must be installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev llvm  # both Linux compilers, sanitizers
  clang-format                                          # the sources' format, checked
  googletest libgtest-dev libbenchmark-dev               # tests and benchmarks
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64  # the Windows cross-build
  wine wine64                                            # running Windows tests
  valgrind dpkg-dev zip unzip debootstrap strace file   # checks and packaging
  lintian groff-base osslsigncode openssl               # release checks
  python3                                               # reading the table as others do
  procmail                                              # a mail system hands over a mail
  dovecot-imapd getmail6 fetchmail postfix acl          # the mail routes, as servers
  libssl-dev                                            # SHA-256 and TLS (OpenSSL), linked in
  libc-ares-dev                                         # libcurl's resolver, without the NSS
  nlohmann-json3-dev                                    # the OAuth2 providers' JSON
  make                                                  # libcurl, built from its Debian source
  ccache                                                # the mutation check's copies build fast
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Postfix is installed for the tests, unconfigured: they start it with a configuration of
# their own.
echo "postfix postfix/main_mailer_type select No configuration" |
  "${sudo[@]}" debconf-set-selections
"${sudo[@]}" apt-get update -qq
# With recommends, the way Wine was installed where these scripts were tested.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
