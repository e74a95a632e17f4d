#!/usr/bin/env bash
# The README and docs/ as a reader meets them: every relative link names a
# file that is there, and the README stays short, its two commands in its
# first screen.
set -euo pipefail
root=$1
cd "$root"
status=0
for page in README.md docs/*.md src/README.md; do
  dir=$(dirname "$page")
  # [text](target) with a target that is no URL and no anchor alone.
  while IFS= read -r target; do
    target=${target%%#*}
    [ -n "$target" ] || continue
    if [ ! -e "$dir/$target" ]; then
      echo "$page: broken link to $target" >&2
      status=1
    fi
  done < <(grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*://' || true)
done
lines=$(wc -l < README.md)
if [ "$lines" -gt 300 ]; then
  echo "README.md has $lines lines (at most 300; the rest belongs in docs/)" >&2
  status=1
fi
for command in 'scripts/run' 'scripts/test'; do
  if ! head -n 30 README.md | grep -q "^    $command"; then
    echo "README.md: $command is not in its first 30 lines" >&2
    status=1
  fi
done
exit $status
