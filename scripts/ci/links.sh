#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every relative link of the Markdown files (README.md, docs/, ...) reaches a
# file of the repository, and every #anchor a heading of its target (as
# GitHub makes them: lower case, punctuation but - and _ dropped, spaces as
# -); fails with the list of those that do not.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The anchors of a Markdown file's headings, one a line.
anchors() {
  sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr '[:upper:]' '[:lower:]' |
    sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

broken=()
while IFS= read -r md; do
  dir=$(dirname "$md")
  while IFS= read -r link; do
    target=${link%%#*}
    anchor=
    [[ $link == *#* ]] && anchor=${link#*#}
    file=$md
    if [[ -n $target ]]; then
      file=$dir/$target
      [[ -e $file ]] || { broken+=("$md: $link (no such file)"); continue; }
    fi
    if [[ -n $anchor && $file == *.md ]] && ! anchors "$file" | grep -qxF -- "$anchor"; then
      broken+=("$md: $link (no such heading)")
    fi
  done < <(grep -o '](\([^)]*\))' "$md" | sed 's/^](\(.*\))$/\1/' | grep -v '^[a-z]*:' || true)
done < <(git ls-files -- '*.md')

if (( ${#broken[@]} )); then
  echo "links: broken links:" >&2
  printf '  %s\n' "${broken[@]}" >&2
  exit 1
fi
echo "links: every relative link of the Markdown files reaches its target"
