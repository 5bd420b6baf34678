#!/usr/bin/env bash
# Sets the machine up if needed, builds the client and runs it under Wine with the arguments given
# (under Xvfb when there is no display).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

bash scripts/setup.sh
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target quorin

source scripts/wine_env.sh
trap quorin_wine_down EXIT
quorin_wine_up
set +e
wine build/mingw/quorin.exe "$@"
code=$?
exit $code
