#!/usr/bin/env bash
# tests/bench/shell/cpu.sh [SECONDS]: CPU of NIVRO's and Chromium's whole process trees
# (default 30 s, in percent of one core) showing the packaged page, side by side:
#   connected     window shown, the connect button pressed (NIVRO against the development
#                 service and the stand-in engine, whose delay tests trust the development CA,
#                 Chromium on the page's preview mock), so the live figures, runners and
#                 ticker run
#   disconnected  window shown, nothing pressed
#   hidden        NIVRO only: connected, then closed to the tray (a StatusNotifier host runs)
# Needs a test-preset build (NIVRO_BUILD_DIR, default build/test). Prints one line per case.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${NIVRO_BUILD_DIR:-$root/build/test}
seconds=${1:-30}
source "$root/tests/bench/shell/common.sh"
devservice=$build/devservice/nivro-devservice
engine=$build/tools/standin-engine/nivro-standin-engine
xclient=$build/tests/e2e/nivro-xclient
for f in "$devservice" "$engine" "$xclient"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done

# The development service on a free port, and the stand-in engine under an image name of its own.
"$devservice" --port 0 --dir "$work/dev" --port-file "$work/devport" >"$work/devservice.log" 2>&1 &
pids+=($!)
disown $!
for _ in $(seq 1 100); do [ -s "$work/devport" ] && break; sleep 0.1; done
mkdir -p "$work/program"
cp "$engine" "$work/program/nivro-bench-engine"
export NIVRO_TEST_SERVICE_URL=https://127.0.0.1:$(cat "$work/devport")/api/nivro \
       NIVRO_TEST_SERVICE_CA=$work/dev/ca.pem NIVRO_TEST_PROGRAM_DIR=$work/program \
       NIVRO_TEST_ENGINE_IMAGE=nivro-bench-engine NIVRO_STANDIN_RECORD=$work/engine-record \
       SSL_CERT_FILE=$work/dev/ca.pem \
       NIVRO_TEST_INSTANCE_ID=bench$$

click="xdotool mousemove $px $py click 1"
# The close request of the title bar's button; with a tray shown, NIVRO hides to it.
close_nivro="sleep 4; for w in \$(xdotool search --onlyvisible --class net.nivro.app); do $xclient close \$w; done"

cpu() {
    local name=$1 then=$2
    shift 2
    local line
    line=$(dbus-run-session -- "$probe" $px $py 8 --then "$then" --cpu "$seconds" -- "$@" 2>/dev/null |
        grep -o "cpu_pct=[0-9.]* cpu_by=[^ ]*" || true)
    echo "$name ${line:-cpu_pct=failed}"
}

# Warm-ups: profile and data folders made, nothing counted.
dbus-run-session -- "$probe" $px $py 1 -- "$nivro" >/dev/null 2>&1 || true
dbus-run-session -- "$probe" $px $py 1 -- "${chromium_cmd[@]}" >/dev/null 2>&1 || true

cpu nivro-connected "$click" "$nivro"
cpu chromium-connected "$click" "${chromium_cmd[@]}"
cpu nivro-disconnected true "$nivro"
cpu chromium-disconnected true "${chromium_cmd[@]}"
# The tray host must run inside the same session bus as NIVRO.
cat >"$work/with-tray.sh" <<'SH'
status-notifier-watcher >/dev/null 2>&1 &
for _ in $(seq 1 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
    sleep 0.1
done
gtk-sni-tray-standalone --top --beginning -s 32 >/dev/null 2>&1 &
sleep 1
"$@"
SH
hidden=$(dbus-run-session -- bash "$work/with-tray.sh" "$probe" $px $py 8 --then "$click; $close_nivro" \
    --cpu "$seconds" -- "$nivro" 2>/dev/null | grep -o "cpu_pct=[0-9.]* cpu_by=[^ ]*" || true)
echo "nivro-hidden ${hidden:-cpu_pct=failed}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
