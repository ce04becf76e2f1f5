#!/usr/bin/env bash
# run_e2e.sh TEST.sh: runs one end-to-end test on its own Xvfb display, inside a private
# D-Bus session, with HOME and XDG_* in a fresh temporary folder. Everything started is
# ended afterwards.
set -uo pipefail
test_script=$1
here=$(cd "$(dirname "$0")" && pwd)

E2E_ROOT=$(mktemp -d /tmp/nivro-e2e.XXXXXX)
export E2E_ROOT
mkdir -p "$E2E_ROOT"/{home,config,data,cache,runtime,state}
chmod 700 "$E2E_ROOT/runtime"
export HOME=$E2E_ROOT/home XDG_CONFIG_HOME=$E2E_ROOT/config XDG_DATA_HOME=$E2E_ROOT/data \
       XDG_CACHE_HOME=$E2E_ROOT/cache XDG_RUNTIME_DIR=$E2E_ROOT/runtime XDG_STATE_HOME=$E2E_ROOT/state
unset APPDATA WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
# A stand-in engine image of this run only, so the quit's stray kill touches nothing else.
export NIVRO_TEST_ENGINE_IMAGE=nivro-standin-$$
export E2E_ENGINE=$E2E_ROOT/$NIVRO_TEST_ENGINE_IMAGE
# The program folder holds that engine: the stray kill ends only engines run from there.
export NIVRO_TEST_PROGRAM_DIR=$E2E_ROOT
# And an instance name of its own, so a NIVRO running elsewhere on the machine is not handed over to.
export NIVRO_TEST_INSTANCE_ID=e2e-$$
cp "$(command -v sleep)" "$E2E_ENGINE"

exec 5>"$E2E_ROOT/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$E2E_ROOT/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do
    [ -s "$E2E_ROOT/display" ] && break
    sleep 0.1
done
export DISPLAY=:$(head -1 "$E2E_ROOT/display")

dbus-run-session -- bash -c 'source "$1"/lib.sh; source "$2"' _ "$here" "$test_script" 2>&1 |
    grep -v -e 'Failed to set fd limit' -e 'org.a11y' -e 'SpiRegistry'
status=${PIPESTATUS[0]}

kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
pkill -KILL -x "$NIVRO_TEST_ENGINE_IMAGE" 2>/dev/null
rm -rf "$E2E_ROOT"
exit "$status"
