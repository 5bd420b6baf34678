#!/usr/bin/env bash
# The whole client under Wine and Xvfb, against fake_driver.exe on one of the driver's ports: polling
# cadences in the foreground and hidden to the tray, the device list, a screenshot of the window
# (kept as build/mingw/tests/artefacts/client_window.png), hide on close, hand-over to the running
# instance, --minimized with its one balloon, and exit with 0 through the tray's "Exit" and
# through SteamVR's quit message.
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

driver_pid=""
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
  if [ -n "$driver_pid" ]; then
    touch "$work/stop"
    for _ in $(seq 50); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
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

# The client keeps its log and reads config.json in the prefix's roaming folder; start clean, so
# that the first-launch balloon is due.
mkdir -p "$appdata"
rm -f "$appdata/config.json" "$log"

# The lowest of the driver's ports that is free; the client probes them from the lowest up.
driver_ready_or_gone() { [ -f "$work/ready" ] || ! kill -0 "$driver_pid" 2>/dev/null; }
for port in $(seq 27015 27025); do
  wine "$tests/fake_driver.exe" --port "$port" --record "$(winepath -w "$record")" \
    --ready-file "$(winepath -w "$work/ready")" --stop-file "$(winepath -w "$work/stop")" --seconds 300 \
    >"$work/driver.out" 2>&1 &
  driver_pid=$!
  wait_until 30 driver_ready_or_gone || true
  [ -f "$work/ready" ] && break
  wait "$driver_pid" 2>/dev/null || true
  driver_pid=""
done
[ -n "$driver_pid" ] || fail "the fake driver found none of the ports 27015 to 27025 free"
echo "fake driver on port $port"

echo "== normal start"
wine "$client" >"$work/client1.out" 2>&1 &
first=$!
client_pids+=("$first")
wait_until 60 window_shown || fail "the window was not shown"
wait_until 20 devices_fetched || fail "no device list fetched"
sleep 2

# Foreground cadences: health every 1 s, state every 500 ms, level every 200 ms. The loop is not
# paced by a vertical blank under Xvfb, so the intervals are the only pacing: never more often,
# and not much less often either.
health=$(requests_during GET /health 5)
expect_between "health probes in 5 s" "$health" 3 6
state=$(requests_during GET /state 5)
expect_between "state requests in 5 s" "$state" 6 11
level=$(requests_during GET /telemetry/level 5)
expect_between "level requests in 5 s" "$level" 15 26

xwd -root -silent -display "$DISPLAY" | convert xwd:- -crop 500x620+100+100 +repage "$artefacts/client_window.png"
colours=$(convert "$artefacts/client_window.png" -format '%k' info:)
echo "screenshot: $artefacts/client_window.png ($colours colours)"
[ "$colours" -ge 8 ] || fail "the screenshot is blank ($colours colours)"

echo "== close hides to the tray and polling goes on"
wine "$control" close
wait_until 20 window_hidden || fail "closing did not hide the window"
kill -0 "$first" 2>/dev/null || fail "closing ended the process"
sleep 1
health=$(requests_during GET /health 4)
expect_between "health probes in 4 s while hidden" "$health" 2 5
state=$(requests_during GET /state 4)
expect_between "state requests in 4 s while hidden" "$state" 1 3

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

echo "== SteamVR's quit, queued in the fake OpenVR runtime, ends the process with 0"
# The client must start beside the fake runtime: the hidden one ends through the tray first.
wine "$control" tray-exit
wait_for_exit "$third" 60 "Exit"
[ "$exit_code" = 0 ] || fail "the hidden client exited $exit_code after Exit"
vr="$work/vr"
mkdir -p "$vr"
cp "$client" "$build/app.vrmanifest" "$tests/openvr_api.dll" "$vr/"
cp -r "$build/resources" "$vr/"
vr_record="$work/openvr_record.jsonl"
vr_queue="$work/openvr_events.txt"
json_path() { winepath -w "$1" | sed 's/\\/\\\\/g'; }
# SteamVR does not know the key yet, and reports it installed after the manifest is added.
printf '{"record":"%s","eventQueue":"%s","isApplicationInstalled":[false,true]}\n' "$(json_path "$vr_record")" "$(json_path "$vr_queue")" >"$work/openvr_script.json"
QUORIN_FAKE_OPENVR_SCRIPT=$(winepath -w "$work/openvr_script.json") wine "$vr/quorin.exe" --minimized >"$work/client5.out" 2>&1 &
fifth=$!
client_pids+=("$fifth")
vr_calls() { grep -c "\"call\":\"$1\"" "$vr_record" 2>/dev/null || true; }
manifest_registered() { [ "$(vr_calls SetApplicationAutoLaunch)" -ge 1 ]; }
wait_until 60 manifest_registered || fail "the client did not register its manifest with the fake runtime"
grep '"call":"VR_InitInternal2"' "$vr_record" | grep -q '"applicationType":3' || fail "VR_Init was not as a background application"
echo 700 >>"$vr_queue"
wait_for_exit "$fifth" 60 "SteamVR's quit"
[ "$exit_code" = 0 ] || fail "the client exited $exit_code after SteamVR's quit"
[ "$(vr_calls AcknowledgeQuit_Exiting)" = 1 ] || fail "the quit was not acknowledged"
tail -n 1 "$vr_record" | grep -q '"call":"VR_ShutdownInternal"' || fail "VR_Shutdown was not the runtime's last call"
[ "$(log_count "SteamVR quit event received")" = 1 ] || fail "the quit event was not logged"

echo "PASS"
