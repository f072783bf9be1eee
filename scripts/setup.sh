#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs everything the project needs to build, run and test on Debian.
# Idempotent: when every package is already there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber dbus dbus-user-session
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libsdl2-dev
  clang libclang-rt-14-dev valgrind
)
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

# yyjson: a plain package where the distribution has it. Debian 12 does not, so the
# package is taken from Debian 13 through a sources list and lists directory of our
# own; the system's apt configuration is left untouched.
if ! dpkg-query -W -f='${Status}' libyyjson-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=$(need_root)
  if apt-cache show libyyjson-dev >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libyyjson-dev >/dev/null
  else
    echo "setup: installing libyyjson-dev from Debian trixie (isolated apt lists)"
    state=/var/lib/zuloton-pw/apt
    $SUDO mkdir -p "$state/lists/partial" "$state/debs"
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main\n' \
      | $SUDO tee "$state/trixie.list" >/dev/null
    opts=(-o "Dir::Etc::SourceList=$state/trixie.list" -o "Dir::Etc::SourceParts=/dev/null"
          -o "Dir::State::Lists=$state/lists")
    $SUDO apt-get "${opts[@]}" update -qq
    (cd "$state/debs" && $SUDO apt-get "${opts[@]}" download libyyjson-dev libyyjson0 >/dev/null)
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$state"/debs/*.deb >/dev/null
  fi
fi
echo "setup: all dependencies present"
