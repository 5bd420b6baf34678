#!/usr/bin/env bash
# The whole client under Wine and Xvfb, against fake_driver.exe on one of the driver's ports: a start
# without a driver that finds it, loses it and finds it again, polling cadences in the foreground and
# hidden to the tray, the device list, a screenshot of the window after Alt+Enter (kept as
# build/mingw/tests/artefacts/client_window.png), the armed glyph from the start, hide on close, a
# single click on the tray icon, hand-over to the running instance, --minimized with its one
# balloon, exit with 0 through the tray's "Exit", and SteamVR appearing while the client runs: the
# SDK's openvr_api.dll beside quorin.exe finds the stand-in runtime core once the prefix's path
# registry names it, the window says "SteamVR: Connected", the manifest is registered, and
# SteamVR's quit ends the process with 0.
#
# Usage: client_e2e_test.sh <build folder>. Needs WINEPREFIX and DISPLAY (scripts/test.sh sets both).
set -euo pipefail

build=$(cd "$1" && pwd)
tests="$build/tests"
client="$build/quorin.exe"
control="$tests/client_window_control.exe"
artefacts="$tests/artefacts"
work=$(mktemp -d)
mkdir -p "$artefacts"
appdata="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming/Quorin"
record="$work/requests.jsonl"
log="$appdata/quorin.log"
# The OpenVR path registry that the SDK's DLL reads; the test starts without one, and puts back
# whatever the prefix held.
vrpath_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Local/openvr"
vrpath="$vrpath_dir/openvrpaths.vrpath"
vrpath_dir_created=""
[ -d "$vrpath_dir" ] || vrpath_dir_created=1
[ -f "$vrpath" ] && mv "$vrpath" "$work/openvrpaths.vrpath.saved"

driver_pids=()
client_pids=()

fail() {
  echo "FAIL: $*" >&2
  [ -f "$log" ] && tail -n 20 "$log" >&2
  exit 1
}

cleanup() {
  local pid
  for pid in "${client_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      wine "$control" tray-exit >/dev/null 2>&1 || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  local entry
  for entry in "${driver_pids[@]}"; do
    pid=${entry%%:*}
    touch "$work/stop-${entry#*:}"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$vrpath"
  if [ -f "$work/openvrpaths.vrpath.saved" ]; then
    mv "$work/openvrpaths.vrpath.saved" "$vrpath"
  elif [ -n "$vrpath_dir_created" ]; then
    rm -rf "$vrpath_dir"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Polls a command until it succeeds or the seconds run out.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

window_state() { wine "$control" visible >/dev/null 2>&1; echo $?; }
window_shown() { [ "$(window_state)" = 0 ]; }
window_hidden() { [ "$(window_state)" = 1 ]; }
requests_to() { grep -c "\"method\":\"$1\",\"path\":\"$2\"" "$record" || true; }
log_count() { grep -c -F "$1" "$log" 2>/dev/null || true; }
devices_fetched() { [ "$(requests_to GET /devices)" -ge 1 ]; }
balloon_offered() { [ "$(log_count "tray balloon")" -ge 1 ]; }

# Requests of one route made during the given seconds.
requests_during() {
  local method=$1 path=$2 seconds=$3
  local before after
  before=$(requests_to "$method" "$path")
  sleep "$seconds"
  after=$(requests_to "$method" "$path")
  echo $((after - before))
}

process_gone() { ! kill -0 "$1" 2>/dev/null; }

# Sets exit_code to that of a started client once it has ended; a client that hangs in its
# teardown fails the test here, with the log's tail, instead of running into ctest's timeout.
# (Not a command substitution: a subshell cannot wait for this shell's children.)
exit_code=""
wait_for_exit() {
  local pid=$1 seconds=$2 what=$3
  wait_until "$seconds" process_gone "$pid" || fail "the client did not end within $seconds s after $what"
  set +e
  wait "$pid"
  exit_code=$?
  set -e
}

expect_between() {
  local what=$1 value=$2 low=$3 high=$4
  echo "$what: $value (expected $low to $high)"
  [ "$value" -ge "$low" ] && [ "$value" -le "$high" ] || fail "$what: $value not within $low to $high"
}

# Starts fake_driver.exe, named by a tag, on the lowest of the driver's ports that is free (the
# client probes them from the lowest up) and waits until it listens; further arguments go to the
# driver. Sets driver_pid and port. It runs until stop_fake_driver or the test's end.
driver_pid=""
driver_ready_or_gone() { [ -f "$work/ready-$1" ] || ! kill -0 "$driver_pid" 2>/dev/null; }
start_fake_driver() {
  local tag=$1
  shift
  rm -f "$work/ready-$tag" "$work/stop-$tag"
  for port in $(seq 27015 27025); do
    wine "$tests/fake_driver.exe" --port "$port" "$@" --ready-file "$(winepath -w "$work/ready-$tag")" \
      --stop-file "$(winepath -w "$work/stop-$tag")" --seconds 300 >"$work/driver-$tag.out" 2>&1 &
    driver_pid=$!
    wait_until 30 driver_ready_or_gone "$tag" || true
    if [ -f "$work/ready-$tag" ]; then
      driver_pids+=("$driver_pid:$tag")
      echo "fake driver '$tag' on port $port"
      return 0
    fi
    wait "$driver_pid" 2>/dev/null || true
  done
  fail "the fake driver found none of the ports 27015 to 27025 free"
}

stop_fake_driver() {
  local pid=$1 tag=$2
  touch "$work/stop-$tag"
  wait_until 30 process_gone "$pid" || fail "the fake driver '$tag' did not stop"
  wait "$pid" 2>/dev/null || true
}

# "x y width height" on the screen of the window's client area (client-rect) or of the window that
# shows the tray icons (tray-rect).
screen_rect() { wine "$control" "$1" 2>/dev/null | tr -d '\r'; }

# A screenshot of the whole screen.
screenshot() { xwd -root -silent -display "$DISPLAY" | convert xwd:- "$1"; }

# The number of pixels of exactly one colour in a rectangle of an image.
pixels_of() {
  local image=$1 x=$2 y=$3 width=$4 height=$5 colour=$6
  convert "$image" -crop "${width}x${height}+${x}+${y}" +repage -alpha off -fill black +opaque "$colour" \
    -fill white -opaque "$colour" -format '%[fx:round(mean*w*h)]' info:
}

# What the client shows of the driver, from one screenshot: "connected" when the Status section's
# "Driver: ..." line is green and the tray shows the armed glyph, "lost" when that line is orange and
# the tray shows the error glyph, else "mixed". The line is the section's second: the title, the
# separator and "SteamVR: ...", in 13-pixel text every 17 pixels, put it 46 to 61 pixels below the
# top of the client area. The glyphs are the ring (40, 200, 70) and the crossed-out disc
# (215, 35, 35) of resources/.
view="$work/view.png"
driver_view() {
  local cx="" cy="" tx="" ty="" tw="" th=""
  read -r cx cy _ < <(screen_rect client-rect) || true
  read -r tx ty tw th < <(screen_rect tray-rect) || true
  [ -n "$cy" ] && [ -n "$th" ] || { echo "no window or no tray"; return; }
  screenshot "$view"
  local orange green error armed
  orange=$(pixels_of "$view" "$cx" $((cy + 46)) 300 16 '#FF8000')
  green=$(pixels_of "$view" "$cx" $((cy + 46)) 300 16 '#00FF00')
  error=$(pixels_of "$view" "$tx" "$ty" "$tw" "$th" '#D72323')
  armed=$(pixels_of "$view" "$tx" "$ty" "$tw" "$th" '#28C846')
  if [ "$green" -ge 100 ] && [ "$orange" = 0 ] && [ "$armed" -ge 40 ] && [ "$error" = 0 ]; then
    echo connected
  elif [ "$orange" -ge 100 ] && [ "$green" = 0 ] && [ "$error" -ge 40 ] && [ "$armed" = 0 ]; then
    echo lost
  else
    echo "mixed (driver line: $orange orange, $green green; tray: $error error, $armed armed)"
  fi
}
shows_driver() { [ "$(driver_view)" = "$1" ]; }

# What the Status section's first line, "SteamVR: ...", says, from one screenshot: "connected" for
# "SteamVR: Connected" in green, "not-connected" for "SteamVR: Not Connected" in orange, else what
# was seen. The line lies 29 to 44 pixels below the top of the client area; the text is told by its
# colour and by its width, 7 pixels a character (18 characters against 22).
# The width of the text in one colour within the 300 x 16 strip at (x, y) of the last screenshot;
# 0 when there is none.
text_width() {
  local x=$1 y=$2 colour=$3 width
  width=$(convert "$view" -crop "300x16+${x}+${y}" +repage -alpha off -fill black +opaque "$colour" \
    -fill white -opaque "$colour" -format '%@' info: 2>/dev/null | cut -dx -f1)
  echo "${width:-0}"
}
steamvr_view() {
  local cx="" cy=""
  read -r cx cy _ < <(screen_rect client-rect) || true
  [ -n "$cy" ] || { echo "no window"; return; }
  screenshot "$view"
  local green orange
  green=$(text_width "$cx" $((cy + 29)) '#00FF00')
  orange=$(text_width "$cx" $((cy + 29)) '#FF8000')
  if [ "$green" -ge 112 ] && [ "$green" -le 126 ] && [ "$orange" = 0 ]; then
    echo connected
  elif [ "$orange" -ge 140 ] && [ "$orange" -le 154 ] && [ "$green" = 0 ]; then
    echo not-connected
  else
    echo "unclear (green text $green px wide, orange text $orange px wide)"
  fi
}
shows_steamvr() { [ "$(steamvr_view)" = "$1" ]; }

fail_showing_steamvr() {
  local shown
  shown=$(steamvr_view)
  [ -f "$view" ] && cp "$view" "$artefacts/client_steamvr_view.png"
  fail "$1 (the client shows: $shown; screenshot: $artefacts/client_steamvr_view.png)"
}

# Fails with what the client showed last, its screenshot kept beside the others.
fail_showing() {
  local shown
  shown=$(driver_view)
  [ -f "$view" ] && cp "$view" "$artefacts/client_driver_view.png"
  fail "$1 (the client shows: $shown; screenshot: $artefacts/client_driver_view.png)"
}

# The client started without a driver: it says so in the window and the tray, finds the driver
# once it starts, says it is lost once it stops, and finds it again, all on its own probes.
driver_comes_and_goes() {
  echo "== no driver at start; found when it starts, lost when it stops, found again"
  wine "$client" >"$work/client0.out" 2>&1 &
  local pid=$!
  client_pids+=("$pid")
  wait_until 60 window_shown || fail "the window was not shown"
  wait_until 60 shows_driver lost || fail_showing "without a driver the client does not say so"
  local not_found="driverClient->connect() returned non-Connected: NotFound"
  first_connect_failed() { [ "$(log_count "$not_found")" -ge 1 ]; }
  wait_until 30 first_connect_failed || fail "the first connect without a driver was not logged"

  start_fake_driver comes-and-goes
  wait_until 60 shows_driver connected || fail_showing "the started driver was not found"
  stop_fake_driver "$driver_pid" comes-and-goes
  wait_until 60 shows_driver lost || fail_showing "the stopped driver was not noticed"
  start_fake_driver comes-and-goes-again
  wait_until 60 shows_driver connected || fail_showing "the restarted driver was not found"
  stop_fake_driver "$driver_pid" comes-and-goes-again
  [ "$(log_count "$not_found")" = 1 ] || fail "failed reconnects were logged like the first connect"

  wine "$control" tray-exit
  wait_for_exit "$pid" 60 "Exit"
  [ "$exit_code" = 0 ] || fail "the client exited $exit_code after Exit"
}

# The client keeps its log and reads config.json in the prefix's roaming folder; start clean, so
# that the first-launch balloon is due.
mkdir -p "$appdata"
rm -f "$appdata/config.json" "$log"

driver_comes_and_goes

start_fake_driver main --record "$(winepath -w "$record")"

echo "== normal start"
wine "$client" >"$work/client1.out" 2>&1 &
first=$!
client_pids+=("$first")
wait_until 60 window_shown || fail "the window was not shown"
wait_until 20 devices_fetched || fail "no device list fetched"
# An armed driver from the first poll on: the tray's icon is the armed glyph, not the application's.
wait_until 30 shows_driver connected || fail_showing "a start with an armed driver does not show the armed glyph"
sleep 2

# Foreground cadences: health every 1 s, state every 500 ms, level every 200 ms: never more often,
# and not much less often either.
health=$(requests_during GET /health 5)
expect_between "health probes in 5 s" "$health" 3 6
state=$(requests_during GET /state 5)
expect_between "state requests in 5 s" "$state" 6 11
level=$(requests_during GET /telemetry/level 5)
expect_between "level requests in 5 s" "$level" 15 26

# The present does not wait for a vertical blank under Xvfb; the loop still keeps to one iteration
# per refresh (60 Hz, since Xvfb reports no rate), so the VR re-initialisation that the reconnect
# check starts every 40 iterations (there is no OpenVR runtime here) comes at most 1.5 times a
# second. Unpaced, the loop ran it about 6 times a second.
vr_before=$(log_count "Initializing OpenVR input")
sleep 5
expect_between "VR re-initialisations in 5 s while shown" $(($(log_count "Initializing OpenVR input") - vr_before)) 0 9

# Alt+Enter must leave the window as it is, not switch the screen to it: nothing changes for a few
# seconds, and the screen beside the window stays bare.
placed=$(screen_rect client-rect)
wine "$control" alt-enter
window_moved() { [ "$(screen_rect client-rect)" != "$placed" ]; }
if wait_until 3 window_moved; then fail "Alt+Enter changed the window from $placed to $(screen_rect client-rect)"; fi
screenshot "$work/screen.png"
convert "$work/screen.png" -crop 500x620+100+100 +repage "$artefacts/client_window.png"
colours=$(convert "$artefacts/client_window.png" -format '%k' info:)
echo "screenshot after Alt+Enter: $artefacts/client_window.png ($colours colours)"
[ "$colours" -ge 8 ] || fail "the screenshot is blank ($colours colours)"
beside=$(pixels_of "$work/screen.png" 700 100 580 900 '#000000')
[ "$beside" = $((580 * 900)) ] || fail "after Alt+Enter the screen beside the window is drawn on"

echo "== close hides to the tray and polling goes on"
wine "$control" close
wait_until 20 window_hidden || fail "closing did not hide the window"
kill -0 "$first" 2>/dev/null || fail "closing ended the process"
sleep 1
health=$(requests_during GET /health 4)
expect_between "health probes in 4 s while hidden" "$health" 2 5
state=$(requests_during GET /state 4)
expect_between "state requests in 4 s while hidden" "$state" 1 3

echo "== a single click on the tray icon shows the window"
wine "$control" tray-click || fail "no tray icon to click"
wait_until 20 window_shown || fail "a single click on the tray icon did not show the window"
wine "$control" close
wait_until 20 window_hidden || fail "closing did not hide the window again"

echo "== a second start hands over to the first and exits 0"
set +e
wine "$client" >"$work/client2.out" 2>&1
second_code=$?
set -e
[ "$second_code" = 0 ] || fail "the second start exited $second_code"
wait_until 20 window_shown || fail "the second start did not bring the first window back"

echo "== tray Exit ends the process with 0"
wine "$control" tray-exit
wait_for_exit "$first" 60 "Exit"
[ "$exit_code" = 0 ] || fail "the client exited $exit_code after Exit"
[ "$(log_count "tray balloon")" = 0 ] || fail "a normal start offered the balloon"

echo "== --minimized starts hidden and offers the balloon once"
puts_before=$(requests_to PUT /settings)
wine "$client" --minimized >"$work/client3.out" 2>&1 &
third=$!
client_pids+=("$third")
wait_until 60 balloon_offered || fail "no balloon offered"
wait_until 20 window_hidden || fail "--minimized showed the window"
health_before=$(requests_to GET /health)
sleep 3
window_hidden || fail "the window appeared"
[ "$(log_count "tray balloon")" = 1 ] || fail "the balloon was offered more than once"
[ $(($(requests_to GET /health) - health_before)) -ge 2 ] || fail "no polling while started hidden"
puts=$(($(requests_to PUT /settings) - puts_before))
[ "$puts" = 1 ] || fail "expected one PUT /settings for the balloon, saw $puts"
grep '"method":"PUT","path":"/settings"' "$record" | tail -n 1 | grep -q 'shownTrayNotification\\":true' ||
  fail "the balloon's PUT /settings does not carry the flag"

set +e
wine "$client" --minimized >"$work/client4.out" 2>&1
fourth_code=$?
set -e
[ "$fourth_code" = 0 ] || fail "a second --minimized start exited $fourth_code"
sleep 1
window_hidden || fail "a second --minimized start showed the running window"

echo "== SteamVR appears while the client runs: connected, registered, and its quit ends the process with 0"
wine "$control" tray-exit
wait_for_exit "$third" 60 "Exit"
[ "$exit_code" = 0 ] || fail "the hidden client exited $exit_code after Exit"
# A runtime folder as SteamVR's installer leaves it, with the stand-in core in bin\; SteamVR does
# not know the key yet, and reports it installed after the manifest is added.
runtime="$work/Steam VR"
mkdir -p "$runtime/bin"
cp "$tests/stand_in_runtime/vrclient_x64.dll" "$runtime/bin/"
vr_record="$work/openvr_record.jsonl"
vr_queue="$work/openvr_events.txt"
json_path() { winepath -w "$1" | sed 's/\\/\\\\/g'; }
printf '{"record":"%s","eventQueue":"%s","isApplicationInstalled":[false,true]}\n' "$(json_path "$vr_record")" \
  "$(json_path "$vr_queue")" >"$runtime/bin/stand_in_runtime.json"
wine "$client" >"$work/client5.out" 2>&1 &
fifth=$!
client_pids+=("$fifth")
wait_until 60 window_shown || fail "the window was not shown"
wait_until 60 shows_steamvr not-connected || fail_showing_steamvr "without a path registry the client does not say so"
[ ! -f "$vr_record" ] || fail "the runtime core was reached before the path registry named it"
mkdir -p "$vrpath_dir"
printf '{"jsonid":"vrpathreg","runtime":["%s"],"version":1}\n' "$(json_path "$runtime")" >"$vrpath.tmp"
mv "$vrpath.tmp" "$vrpath"
wait_until 60 shows_steamvr connected || fail_showing_steamvr "the client did not connect to the SteamVR that appeared"
vr_calls() { grep -c "\"call\":\"$1\"" "$vr_record" 2>/dev/null || true; }
manifest_registered() { [ "$(vr_calls SetApplicationAutoLaunch)" -ge 1 ]; }
wait_until 60 manifest_registered || fail "the client did not register its manifest with the runtime"
grep '"call":"VRClientCoreFactory"' "$vr_record" | grep -q '"interface":"IVRClientCore_003"' ||
  fail "the SDK did not ask the core for IVRClientCore_003"
grep '"call":"Init"' "$vr_record" | grep -q '"applicationType":3' || fail "VR_Init was not as a background application"
echo 700 >>"$vr_queue"
wait_for_exit "$fifth" 60 "SteamVR's quit"
[ "$exit_code" = 0 ] || fail "the client exited $exit_code after SteamVR's quit"
[ "$(vr_calls AcknowledgeQuit_Exiting)" = 1 ] || fail "the quit was not acknowledged"
tail -n 1 "$vr_record" | grep -q '"call":"Cleanup"' || fail "VR_Shutdown's clean-up was not the runtime's last call"
[ "$(log_count "SteamVR quit event received")" = 1 ] || fail "the quit event was not logged"

echo "PASS"
