#!/usr/bin/env bash
# Fails, naming each file, when clang-format (with the tree's .clang-format) would change a
# C or C++ source of the tree: the tracked files and the new ones git does not ignore, or
# every source under the folder when it is no git checkout.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: check_format.sh <source folder>" >&2
  exit 2
fi
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp')
else
  mapfile -t files < <(find . -name build\* -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print)
fi
existing=()
for f in "${files[@]}"; do
  [ -f "$f" ] && existing+=("$f")  # a file deleted in the work tree is not yet in the index
done
if [ ${#existing[@]} -eq 0 ]; then
  echo "no sources found" >&2
  exit 1
fi
# One run over all of them: clang-format names each file it would change.
out=$(clang-format --dry-run --Werror "${existing[@]}" 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  echo "not formatted by clang-format (run: clang-format -i <file>):" >&2
  grep -oE '^[^:]+:[0-9]+:[0-9]+: (error|warning)' <<<"$out" | cut -d: -f1 | sort -u |
    sed 's/^/  /' >&2
  grep -qE '^[^:]+:[0-9]+:[0-9]+: (error|warning)' <<<"$out" || echo "$out" >&2
  exit 1
fi
echo "${#existing[@]} sources formatted"
