#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI: a new user's first builds, against a staged install of the project.
# The README's hello, copied out of the README, compiles on the host's header
# alone as C11 and as C++17 under gcc and clang with -Wpedantic, warnings as
# errors and no extra defines; the full header's opening example, copied out
# of the header, compiles as C11 and C++17 too, and so does a host using both
# headers; the programs in examples/ build through pkg-config and through
# find_package(zuloton-pw). Two hosts then check that names a host shares
# with the library keep apart or shared as they must, each linked as PIE and
# as non-PIE: one with its own parse_json, process_sine and buffer_ready
# beside host.h (tests/hosts/own_names.c), one that uses the library's data
# objects through the full header (tests/hosts/full_abi_objects.c). Each
# program runs as it was built, without LD_LIBRARY_PATH, on a private
# PipeWire session, where the sink must hear it.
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
         "$prefix/include/zuloton-pw/host.h" \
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

# The README's hello, as a user copies it: the first C block of the README.
awk '/^```c$/ { if (!done) copy = 1; next } /^```$/ { if (copy) done = 1; copy = 0 } copy' README.md >"$work/hello.c"
if ! grep -q '#include <zuloton-pw/host.h>' "$work/hello.c" || ! grep -q zulopw_write_begin "$work/hello.c"; then
  fail "the README's first C block is not the hello on host.h"
fi
cp "$work/hello.c" "$work/hello.cpp"
pedantic="-Wall -Wextra -Wpedantic -Werror"
for cc in gcc clang; do
  # shellcheck disable=SC2086
  $cc -std=c11 $pedantic $zulo_cflags -o "$work/readme_hello_$cc" "$work/hello.c" $zulo_libs ||
    fail "the README's hello does not compile on host.h as C11 with $cc -Wpedantic, no defines"
done
for cxx in g++ clang++; do
  # shellcheck disable=SC2086
  $cxx -std=c++17 $pedantic $zulo_cflags -o "$work/readme_hello_$cxx" "$work/hello.cpp" $zulo_libs ||
    fail "the README's hello does not compile on host.h as C++17 with $cxx -Wpedantic"
done
echo "example: the README's hello compiles on host.h alone as C11 and C++17 (gcc, clang), -Wpedantic -Werror"

# Both headers in one host, in either order (PipeWire's own headers are not
# clean under -Wpedantic: the full header's hosts build without it).
cp tests/hosts/both_headers.c "$work/both_headers.cpp"
for cc in gcc clang; do
  # shellcheck disable=SC2086
  $cc -std=c11 -D_POSIX_C_SOURCE=200809L $strict $zulo_cflags -c -o "$work/both_$cc.o" tests/hosts/both_headers.c ||
    fail "host.h and zuloton-pw.h do not compile together as C11 with $cc"
done
for cxx in g++ clang++; do
  # shellcheck disable=SC2086
  $cxx -std=c++17 $strict $zulo_cflags -c -o "$work/both_$cxx.o" "$work/both_headers.cpp" ||
    fail "host.h and zuloton-pw.h do not compile together as C++17 with $cxx"
done

# The hosts that share names with the library, as PIE and as non-PIE (where
# the executable copies the library's data objects it uses).
echo '{"audio": {"fpc": 128}}' >"$work/own_names.json"
for link in pie no-pie; do
  flags=(-fPIE -pie)
  [[ $link == no-pie ]] && flags=(-fno-pie -no-pie)
  for host in own_names full_abi_objects; do
    # shellcheck disable=SC2086
    gcc $strict "${flags[@]}" $zulo_cflags -o "$work/${host}_$link" "tests/hosts/$host.c" $zulo_libs ||
      fail "tests/hosts/$host.c does not build ($link)"
  done
done
# shellcheck disable=SC2086
clang $strict -fPIE -pie $zulo_cflags -o "$work/full_abi_objects_clang" tests/hosts/full_abi_objects.c $zulo_libs ||
  fail "tests/hosts/full_abi_objects.c does not build with clang"
# What the checks stand on: the own-names host exports its buffer_ready (so
# the loader offers it to the library), and the non-PIE full-interface host
# holds copies of the library's objects.
readelf --dyn-syms -W "$work/own_names_no-pie" | grep -Eq ' OBJECT +GLOBAL +DEFAULT +[0-9]+ buffer_ready$' ||
  fail "the own-names host does not export its own buffer_ready; the check would prove nothing"
readelf -rW "$work/full_abi_objects_no-pie" | grep -q '_COPY .* buffer_ready@' ||
  fail "the non-PIE full-interface host has no copy of buffer_ready; the check would prove nothing"
echo "example: both headers compile together (C11, C++17); the hosts sharing names build as PIE and non-PIE"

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
  grep '^game-loop:\|^hello-zuloton:\|^emulator-loop:\|^pull-mode:\|^direct-path:\|^own-names:\|^full-abi:' "$work/$name.out" | sed 's/^/  /' || true
}
heard readme-hello "$work/readme_hello_gcc"
heard readme-hello-cxx "$work/readme_hello_clang++"
heard header-example "$work/header_example_gcc"
for link in pie no-pie; do
  heard "own-names-$link" "$work/own_names_$link" "$work/own_names.json"
  heard "full-abi-$link" "$work/full_abi_objects_$link"
done
heard full-abi-clang "$work/full_abi_objects_clang"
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
