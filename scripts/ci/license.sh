#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, header, script and CMake file of ours names its license in
# its first three lines; fails with the list of those that do not.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
while IFS= read -r f; do
  head -n 3 -- "$f" | grep -q 'SPDX-License-Identifier: MIT' || missing+=("$f")
done < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.frag' '*.in' '*.sh' '*.cmake' '*.supp' \
           '*CMakeLists.txt' '*Makefile' .ci/run)

if (( ${#missing[@]} )); then
  echo "license: no SPDX-License-Identifier line in the first three lines of:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "license: every source file names its license"
