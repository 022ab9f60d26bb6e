#!/usr/bin/env bash
# Runs skewreg in a case folder with its answers piped in and compares
# standard output byte for byte, and the exit status, with the expected ones.
set -u
exe=$1
dir=$2
cd "$dir" || exit 2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
env -u SKEWREG_HOME_PAGE "$exe" < answers > "$actual" 2>/dev/null
status=$?
want_status=0
[ -f status ] && want_status=$(cat status)
ok=1
if [ "$status" != "$want_status" ]; then
  echo "exit status $status, expected $want_status"
  ok=0
fi
if ! cmp -s expected "$actual"; then
  echo "standard output differs from $dir/expected:"
  diff <(od -c expected) <(od -c "$actual") | head -40
  ok=0
fi
[ $ok = 1 ]
