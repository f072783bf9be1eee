#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: a new user's first builds, against a staged install of the project.
# The public header's opening example, copied out of the header, compiles
# as C11 and as C++17 under gcc and clang with warnings as errors; the
# programs in examples/ build through pkg-config and through
# find_package(zuloton-pw). Each program then runs as it was built, without
# LD_LIBRARY_PATH, on a private PipeWire session, where the sink must hear
# it.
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

# The header's example, as a user copies it out of the comment.
sed -n '/^ \*   #include <zuloton-pw\/zuloton-pw.h>/,/^ \*   }$/p' include/zuloton-pw/zuloton-pw.h |
  sed -e 's/^ \*   //' -e 's/^ \*$//' >"$work/header_example.c"
grep -q zulopw_release_buffer "$work/header_example.c" || fail "no example found at the top of the header"
cp "$work/header_example.c" "$work/header_example.cpp"
export PKG_CONFIG_PATH=$(dirname "$pc")
zulo_cflags=$(pkg-config --cflags zuloton-pw)
zulo_libs="$(pkg-config --libs zuloton-pw) -Wl,-rpath,$libdir"
strict="-Wall -Wextra -Werror"
for cc in gcc clang; do
  # shellcheck disable=SC2086
  $cc -std=c11 -D_POSIX_C_SOURCE=200809L $strict $zulo_cflags -o "$work/header_example_$cc" \
    "$work/header_example.c" $zulo_libs || fail "the header's example does not compile as C11 with $cc"
done
for cxx in g++ clang++; do
  # shellcheck disable=SC2086
  $cxx -std=c++17 $strict $zulo_cflags -c -o "$work/header_example_$cxx.o" "$work/header_example.cpp" ||
    fail "the header's example does not compile as C++17 with $cxx"
done
echo "example: the header's example compiles as C11 (gcc, clang) and C++17 (g++, clang++), warnings as errors"

cp -r examples "$work/make"
make -s -C "$work/make" O="$work/make-out" >/dev/null || fail "examples/Makefile does not build"
diff <(ls -A examples) <(ls -A "$work/make") >/dev/null || fail "make O=... wrote into the examples' directory"
cmake -S examples -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null

bash scripts/pw-session.sh start "$session"
eval "$(bash scripts/pw-session.sh env "$session")"
# Plays a program on the session and checks that the sink heard it.
heard() {
  local name=$1
  shift
  bash scripts/pw-session.sh capture-start "$session" "$work/$name.wav"
  env -u LD_LIBRARY_PATH "$@" >"$work/$name.out" || fail "$name did not play: $(tail -n 3 "$work/$name.out")"
  bash scripts/pw-session.sh capture-stop "$session"
  local info peak
  info=$("$build/tools/wavcmp/zulo-wavcmp" --info "$work/$name.wav")
  peak=$(sed -n 's/.*peak \(-\{0,1\}[0-9.]*\) dBFS.*/\1/p' <<<"$info")
  awk -v p="${peak:--999}" 'BEGIN { exit !(p > -20) }' || fail "the sink heard nothing of $name: $info"
  echo "example: $name played; the sink heard it ($info)"
  grep '^game-loop:\|^hello-zuloton:\|^emulator-loop:\|^pull-mode:\|^direct-path:' "$work/$name.out" | sed 's/^/  /' || true
}
heard header-example "$work/header_example_gcc"
heard make-hello "$work/make-out/hello_zuloton"
heard make-game-loop "$work/make-out/game_loop" 5
heard cmake-hello "$work/cmake/hello_zuloton"
heard cmake-game-loop "$work/cmake/game_loop" 5
heard make-emulator-loop "$work/make-out/emulator_loop" 4 2
heard cmake-emulator-loop "$work/cmake/emulator_loop" 4 2
heard make-pull-mode "$work/make-out/pull_mode" 3
heard cmake-pull-mode "$work/cmake/pull_mode" 3
heard make-direct-path "$work/make-out/direct_path" 3
heard cmake-direct-path "$work/cmake/direct_path" 3
env -u LD_LIBRARY_PATH "$prefix/bin/zuloplay" --help >/dev/null || fail "the installed zuloplay does not run"
echo "example: builds and plays against the staged install"
