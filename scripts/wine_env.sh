# Sourced by the scripts: the private Wine prefix and, when there is no display, an Xvfb server.
# Call quorin_wine_up to prepare both and quorin_wine_down (from a trap) to stop what was started.

quorin_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Wine takes only an absolute prefix.
WINEPREFIX=$(realpath -m "${QUORIN_WINEPREFIX:-$quorin_repo/build/wineprefix}")
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
quorin_xvfb_pid=""

quorin_wine_up() {
  if [ -z "${DISPLAY:-}" ]; then
    local display
    for display in $(seq 90 140); do
      [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ] || break
    done
    Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    quorin_xvfb_pid=$!
    export DISPLAY=":$display"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display}" ] && break; sleep 0.1; done
  fi
  # Create the prefix once, and wait for the Wine server to settle, before any test can race it.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    echo "wine: creating the prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
}

quorin_wine_down() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$quorin_xvfb_pid" ]; then
    kill "$quorin_xvfb_pid" 2>/dev/null || true
    wait "$quorin_xvfb_pid" 2>/dev/null || true
  fi
}
