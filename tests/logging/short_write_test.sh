#!/usr/bin/env bash
# A line cut short for real, as on a full disk: log_writer.exe runs under a file-size limit, so its
# write stops part-way through its line; then a writer without the limit writes a whole line. The
# cut line and the whole line must end up on lines of their own.
#
# Usage: short_write_test.sh <build folder>. Needs WINEPREFIX.
set -euo pipefail

build=$(cd "$1" && pwd)
writer="$build/tests/log_writer.exe"
keepalive="$build/tests/wine_keepalive.exe"
work=$(mktemp -d)
keepalive_pid=""
cleanup() {
  if [ -n "$keepalive_pid" ]; then kill "$keepalive_pid" 2>/dev/null || true; wait "$keepalive_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && tail -c 200 "$log" | cat -A >&2
  exit 1
}

# The Wine server has to be up before the limited writer starts: a server started by that writer
# would inherit its limit. The sleeper keeps it up for the length of the test.
wine "$keepalive" 600 </dev/null >/dev/null 2>&1 &
keepalive_pid=$!
wine "$keepalive" 0 </dev/null >/dev/null 2>&1

log="$work/quorin.log"
windows_log=$(winepath -w "$log" 2>/dev/null)
limit_kib=8
limit=$((limit_kib * 1024))
# Whole lines up to 60 bytes short of the limit; the limited writer's line is about 150 bytes.
head -c $((limit - 61)) /dev/zero | tr '\0' '.' >"$log"
echo >>"$log"

# The ignored signal makes a write past the limit fail (EFBIG) instead of ending the process.
( trap '' XFSZ; ulimit -f "$limit_kib"; wine "$writer" "$windows_log" cut 1 --pad 100 </dev/null >/dev/null 2>&1 ) ||
  fail "the limited writer failed"
size=$(stat -c %s "$log")
[ "$size" -eq "$limit" ] || fail "the limited writer's line was not cut at the limit ($size bytes, limit $limit)"
[ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" != '\n' ] || fail "the cut line ends in a line feed"

wine "$writer" "$windows_log" whole 1 </dev/null >/dev/null 2>&1 || fail "the second writer failed"
cut_line=$(tail -n 2 "$log" | head -n 1)
whole_line=$(tail -n 1 "$log")
[[ "$cut_line" =~ ^\[[0-9:.]{12}\]\ \[INFO\]\ cut\ 0\ \.+$ ]] || fail "the cut line is not on a line of its own: ${cut_line: -120}"
[[ "$whole_line" =~ ^\[[0-9:.]{12}\]\ \[INFO\]\ whole\ 0\ end$ ]] || fail "the whole line is not on a line of its own: ${whole_line: -120}"
[ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || fail "the whole line does not end in a line feed"
echo "short write: cut line of $(( ${#cut_line} )) bytes and the next line on lines of their own"
