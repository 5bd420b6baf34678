#!/usr/bin/env bash
# Sets the machine up if needed, builds everything and runs every test under Wine.
# Extra arguments go to ctest (for example -R config to run only the configuration tests).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

source scripts/wine_env.sh
bash scripts/setup.sh
# Every test runs in the prefix this script prepares: ctest takes it from the build's configuration,
# so the configuration is given it on every run, whichever prefix that is.
cmake --preset mingw -DQUORIN_WINEPREFIX="$WINEPREFIX" >/dev/null
cmake --build --preset mingw

keepalive_pid=""
cleanup() {
  if [ -n "$keepalive_pid" ]; then kill "$keepalive_pid" 2>/dev/null || true; wait "$keepalive_pid" 2>/dev/null || true; fi
  quorin_wine_down
}
trap cleanup EXIT
quorin_wine_up

# One sleeping Wine process for the length of the run keeps the Wine server up between tests, and
# has Wine's background processes started with no handle on ctest's output.
wine build/mingw/tests/wine_keepalive.exe 3600 </dev/null >/dev/null 2>&1 &
keepalive_pid=$!
wine build/mingw/tests/wine_keepalive.exe 0 </dev/null >/dev/null 2>&1

# One test at a time per core this run may use (nproc follows taskset): most tests run Wine, and
# more of them than cores starve each other past the driver probe's 100 ms. Arguments given later win.
jobs=$(nproc)
[ "$jobs" -ge 2 ] || jobs=2
ctest --preset mingw --parallel "$jobs" "$@"
