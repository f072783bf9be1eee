#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs everything the project needs to build, run and test on Debian.
# Idempotent: when every package is already there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config dpkg-dev file
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber dbus dbus-user-session
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libsdl2-dev
  clang libclang-rt-14-dev valgrind
)
# dpkg-dev and file: cpack's Debian packages compute their dependencies with
# dpkg-shlibdeps on the files that `file` finds to be ELF.
# `setup.sh bench` adds what the end-to-end benchmark report needs.
if [ "${1:-}" = bench ]; then
  packages+=(stress-ng gnuplot-nox linux-perf)
fi

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then echo sudo; else
      echo "setup: packages are missing and this is not root (no sudo either)" >&2; exit 1
    fi
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=$(need_root)
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The mirror that serves bookworm on this machine, as its apt configuration
# names it: the first URI of a deb822 entry (/etc/apt/sources.list.d/*.sources)
# whose Suites hold bookworm, else of a one-line "deb" entry for bookworm. So
# the download goes through whatever mirror or proxy the machine uses.
bookworm_mirror() {
  local etc=/etc/apt f
  for f in "$etc"/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk '
      function flush() {
        if (!found && (" " types " ") ~ / deb / && enabled != "no" && (" " suites " ") ~ / bookworm / && uris != "") {
          split(uris, u, " "); print u[1]; found = 1
        }
        types = suites = uris = enabled = ""; last = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (last == "uris") uris = uris " " $0; else if (last == "suites") suites = suites " " $0; next }
      {
        i = index($0, ":"); key = tolower(substr($0, 1, i - 1)); val = substr($0, i + 1)
        gsub(/[ \t]+/, " ", val); sub(/^ /, "", val); sub(/ $/, "", val); last = key
        if (key == "types") types = val; else if (key == "uris") uris = val
        else if (key == "suites") suites = val; else if (key == "enabled") enabled = tolower(val)
      }
      END { flush() }' "$f" | head -n 1
  done | head -n 1 | grep . && return 0
  for f in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" {
        sub(/^deb[ \t]+/, ""); sub(/^\[[^]]*\][ \t]*/, ""); split($0, w, /[ \t]+/)
        if (w[2] == "bookworm") { print w[1]; exit }
      }' "$f"
  done | head -n 1 | grep .
}

# yyjson: a plain package where the distribution has it. Debian 12 does not, so the
# package is taken from Debian 13 (trixie), from the mirror the machine's apt
# configuration already uses for bookworm, through a sources list and lists
# directory of our own; the system's apt configuration is left untouched.
if ! dpkg-query -W -f='${Status}' libyyjson-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=$(need_root)
  if apt-cache show libyyjson-dev >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libyyjson-dev >/dev/null
  else
    if ! mirror=$(bookworm_mirror); then
      echo "setup: no apt entry for bookworm in /etc/apt (sources.list or sources.list.d/*.sources), so no mirror to take libyyjson-dev from trixie; install libyyjson-dev by hand" >&2
      exit 1
    fi
    echo "setup: installing libyyjson-dev from Debian trixie via $mirror (isolated apt lists)"
    state=/var/lib/zuloton-pw/apt
    $SUDO mkdir -p "$state/lists/partial" "$state/debs"
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$mirror" \
      | $SUDO tee "$state/trixie.list" >/dev/null
    opts=(-o "Dir::Etc::SourceList=$state/trixie.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$state/lists")
    $SUDO apt-get "${opts[@]}" update -qq
    (cd "$state/debs" && $SUDO apt-get "${opts[@]}" download libyyjson-dev libyyjson0 >/dev/null)
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$state"/debs/*.deb >/dev/null
  fi
fi
echo "setup: all dependencies present"
