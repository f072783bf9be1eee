#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the Debian packages. Builds them (scripts/package.sh), installs them
# with apt, builds examples/hello_zuloton.c against the installed package
# through pkg-config (and find_package), plays it on a private PipeWire
# session, and removes the packages again, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=(libzuloton-pw0 libzuloton-pw-dev zuloplay)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
work=$(mktemp -d /tmp/zulo-deb-XXXXXX)
# Both apt calls wait for a dpkg lock that another apt on the machine holds.
remove_packages() {
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
}
trap 'remove_packages; bash scripts/pw-session.sh stop "$work/pw" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "deb: $*" >&2; exit 1; }

bash scripts/package.sh "$work/build" >/dev/null
debs=("$work"/build/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "deb: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  name=$(dpkg-deb -f "$deb" Package)
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright" 2>/dev/null) ||
    fail "$name has no /usr/share/doc/$name/copyright"
  grep -q '^License: MIT$' <<<"$copyright" || fail "$name's copyright file names no MIT license"
done
DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${debs[@]}" >"$work/apt.log" 2>&1 ||
  fail "apt-get install failed: $(cat "$work/apt.log")"

[[ $(pkg-config --modversion zuloton-pw) == "$(dpkg-deb -f "$work"/build/libzuloton-pw-dev_*.deb Version)" ]] ||
  fail "pkg-config does not find the installed zuloton-pw"
cp -r examples "$work/make"
make -s -C "$work/make" >/dev/null || fail "the example does not build through pkg-config"
ldd "$work/make/build/hello_zuloton" | grep -Eq "libzuloton-pw.so.0 => (/usr)?/lib/" || fail "the example does not load the installed library"
cmake -S examples -B "$work/cmake" >/dev/null && cmake --build "$work/cmake" >/dev/null ||
  fail "the example does not build through find_package"
zuloplay --help >/dev/null || fail "the installed zuloplay does not run"

bash scripts/pw-session.sh run "$work/pw" -- "$work/make/build/hello_zuloton" | tail -n 1 ||
  fail "the example built against the package did not play"
echo "deb: the packages install, the example builds against them and plays"
