#!/usr/bin/env bash
# run_wayland.sh TEST.sh: runs one end-to-end test as a Wayland client of its own headless
# Weston (no X server, no Xwayland: GTK can only choose Wayland), inside a private D-Bus
# session, with HOME and XDG_* in a fresh temporary folder. Everything started is ended afterwards.
set -uo pipefail
test_script=$1
e2e=$(cd "$(dirname "$0")/.." && pwd)

E2E_ROOT=$(mktemp -d /tmp/nivro-wl.XXXXXX)
export E2E_ROOT
mkdir -p "$E2E_ROOT"/{home,config,data,cache,runtime,state}
chmod 700 "$E2E_ROOT/runtime"
export HOME=$E2E_ROOT/home XDG_CONFIG_HOME=$E2E_ROOT/config XDG_DATA_HOME=$E2E_ROOT/data \
       XDG_CACHE_HOME=$E2E_ROOT/cache XDG_RUNTIME_DIR=$E2E_ROOT/runtime XDG_STATE_HOME=$E2E_ROOT/state
unset APPDATA DISPLAY GDK_BACKEND DBUS_SESSION_BUS_ADDRESS
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
export NIVRO_TEST_ENGINE_IMAGE=nivro-standin-$$
export E2E_ENGINE=$E2E_ROOT/$NIVRO_TEST_ENGINE_IMAGE
export NIVRO_TEST_PROGRAM_DIR=$E2E_ROOT
export NIVRO_TEST_INSTANCE_ID=wl-$$
cp "$(command -v sleep)" "$E2E_ENGINE"

# The desktop shell, as on a Weston desktop; never idle, so no lock screen covers the window.
socket=nivro-wl-$$
weston --backend=headless-backend.so --socket="$socket" --no-config --idle-time=0 \
    --width=1600 --height=1000 >"$E2E_ROOT/weston.log" 2>&1 &
weston=$!
for _ in $(seq 1 100); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
    sleep 0.1
done
export WAYLAND_DISPLAY=$socket

dbus-run-session -- bash -c 'source "$1"/lib.sh; source "$2"' _ "$e2e" "$test_script" 2>&1 |
    grep -v -e 'Failed to set fd limit' -e 'org.a11y' -e 'SpiRegistry'
status=${PIPESTATUS[0]}
[ "$status" = 0 ] || { echo "-- weston's log:"; tail -20 "$E2E_ROOT/weston.log"; }

kill "$weston" 2>/dev/null
wait "$weston" 2>/dev/null
pkill -KILL -x "$NIVRO_TEST_ENGINE_IMAGE" 2>/dev/null
rm -rf "$E2E_ROOT"
exit "$status"
