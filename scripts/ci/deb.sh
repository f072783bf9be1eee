#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the Debian packages. Builds them (scripts/package.sh), checks their
# fields and copyright files, lets apt resolve their dependencies against the
# machine's archive (a simulation: nothing is installed), unpacks them into a
# throwaway root, builds examples/hello_zuloton.c against that root through
# pkg-config and through find_package, runs the unpacked zuloplay and plays
# the example on a private PipeWire session. The machine's installed packages
# stay as they were (ours too, when a release is installed); no root needed.
#
# Environment: ZULO_DEB_DIR (the packages' build directory, default build-deb:
# a second run rebuilds only what changed).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZULO_DEB_DIR:-build-deb}
work=$(mktemp -d /tmp/zulo-deb-XXXXXX)
trap 'bash scripts/pw-session.sh stop "$work/pw" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "deb: $*" >&2; exit 1; }

rm -f "$build"/*.deb
bash scripts/package.sh "$build" >/dev/null
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"
root=$work/root
for deb in "${debs[@]}"; do
  echo "deb: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  name=$(dpkg-deb -f "$deb" Package)
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright" 2>/dev/null) ||
    fail "$name has no /usr/share/doc/$name/copyright"
  grep -q '^License: MIT$' <<<"$copyright" || fail "$name's copyright file names no MIT license"
  dpkg-deb -x "$deb" "$root"
done

# What an install would do, resolved by apt against this machine's packages
# and archive: every dependency satisfiable, our three packages installed
# together. -s never changes the system (as a normal user apt adds a note).
debs_abs=()
for deb in "${debs[@]}"; do debs_abs+=("$(realpath "$deb")"); done
apt-get -s -o Debug::NoLocking=1 install "${debs_abs[@]}" >"$work/apt.log" 2>&1 ||
  fail "apt cannot install the packages: $(grep -v '^NOTE\|^Reading\|^Building' "$work/apt.log")"

libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[[ -e $libdir/libzuloton-pw.so.0 && -e $libdir/pkgconfig/zuloton-pw.pc ]] ||
  fail "the packages do not hold $libdir/libzuloton-pw.so.0 and its pkg-config file"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion zuloton-pw) == "$(dpkg-deb -f "$build"/libzuloton-pw-dev_*.deb Version)" ]] ||
  fail "pkg-config does not find the unpacked zuloton-pw"
cp -r examples "$work/make"
make -s -C "$work/make" >/dev/null || fail "the example does not build through pkg-config"
ldd "$work/make/build/hello_zuloton" | grep -Fq "libzuloton-pw.so.0 => $(realpath "$libdir")/" ||
  fail "the example does not load the unpacked library: $(ldd "$work/make/build/hello_zuloton" | grep zuloton)"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null && cmake --build "$work/cmake" >/dev/null ||
  fail "the example does not build through find_package"
# The unpacked program finds the unpacked library through the loader's path,
# as it would find the installed one in the system's directory.
LD_LIBRARY_PATH=$libdir "$root/usr/bin/zuloplay" --help >/dev/null || fail "the unpacked zuloplay does not run"

bash scripts/pw-session.sh run "$work/pw" -- env -u LD_LIBRARY_PATH "$work/make/build/hello_zuloton" | tail -n 1 ||
  fail "the example built against the package did not play"
echo "deb: the packages resolve, the example builds against them and plays"
