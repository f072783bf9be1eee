#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: the example in examples/ builds against a staged install of the project,
# once through pkg-config and once through find_package(zuloton-pw), and each
# build plays its chord on a private PipeWire session, where the sink must
# hear it.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZULO_BUILD_DIR:-build}
work=$(mktemp -d /tmp/zulo-example-XXXXXX)
session=$work/pw
trap 'bash scripts/pw-session.sh stop "$session" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "example: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name zuloton-pw.pc)
[[ -n $pc ]] || fail "the install has no zuloton-pw.pc"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libzuloton-pw.so" "$libdir/libzuloton-pw.so.0" "$prefix/include/zuloton-pw/zuloton-pw.h" \
         "$prefix/bin/zuloplay" "$libdir/cmake/zuloton-pw/zuloton-pw-config.cmake"; do
  [[ -e $f ]] || fail "the install lacks $f"
done
[[ $(readlink "$libdir/libzuloton-pw.so") == libzuloton-pw.so.0 ]] || fail "libzuloton-pw.so does not point at the SONAME"

cp -r examples "$work/make"
PKG_CONFIG_PATH=$(dirname "$pc") make -s -C "$work/make" >/dev/null
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null

bash scripts/pw-session.sh start "$session"
eval "$(bash scripts/pw-session.sh env "$session")"
for how in make cmake; do
  bash scripts/pw-session.sh capture-start "$session" "$work/$how.wav"
  LD_LIBRARY_PATH=$libdir "$work/$how/hello_zuloton" | tail -n 1 || fail "the $how build did not play"
  bash scripts/pw-session.sh capture-stop "$session"
  info=$("$build/tools/wavcmp/zulo-wavcmp" --info "$work/$how.wav")
  peak=$(sed -n 's/.*peak \(-\{0,1\}[0-9.]*\) dBFS.*/\1/p' <<<"$info")
  awk -v p="${peak:--999}" 'BEGIN { exit !(p > -20) }' || fail "the sink heard nothing of the $how build: $info"
  echo "example: $how build played; the sink heard it ($info)"
done
"$prefix/bin/zuloplay" --help >/dev/null || fail "the installed zuloplay does not run"
echo "example: builds and plays against the staged install"
