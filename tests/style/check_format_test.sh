#!/usr/bin/env bash
# The format check passes a formatted source and fails on an unformatted one, naming it.
set -euo pipefail
check=$(dirname "$0")/check_format.sh
style=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$style" "$dir/.clang-format"
printf 'int  main( ){return 0;}\n' >"$dir/good.cpp"
clang-format -i --style=file "$dir/good.cpp"
"$check" "$dir" >/dev/null || { echo "a formatted source was refused"; exit 1; }
printf 'int  main( ){return 0;}\n' >"$dir/bad.cpp"
if out=$("$check" "$dir" 2>&1); then
  echo "an unformatted source passed"; exit 1
fi
grep -q 'bad.cpp' <<<"$out" || { echo "the unformatted source was not named: $out"; exit 1; }
! grep -q 'good.cpp' <<<"$out" || { echo "a formatted source was named: $out"; exit 1; }
