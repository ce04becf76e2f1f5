#!/usr/bin/env bash
# tests/bench/shell/run.sh [RUNS]: NIVRO against Chromium's --app mode showing the same
# packaged page from a loopback server. For each: process start to the first painted
# frame of the page, and the summed PSS of the whole process tree after 10 s idle.
# Needs a test-preset build (NIVRO_BUILD_DIR, default build/test). Prints medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${NIVRO_BUILD_DIR:-$root/build/test}
runs=${1:-5}
source "$root/tests/bench/shell/common.sh"

# One uncounted warm-up start each (profile and data folders made), then the starts of the
# two alternate, so that a change in the machine's load hits both alike.
start() {
    dbus-run-session -- "$probe" $px $py "$1" -- "${@:2}" 2>/dev/null | grep first_paint_ms || true
}
: >"$work/nivro.txt"
: >"$work/chromium.txt"
start 2 "$nivro" >/dev/null
start 2 "${chromium_cmd[@]}" >/dev/null
for i in $(seq 1 "$runs"); do
    line=$(start 10 "$nivro")
    echo "nivro run $i: $line"
    echo "$line" >>"$work/nivro.txt"
    line=$(start 10 "${chromium_cmd[@]}")
    echo "chromium run $i: $line"
    echo "$line" >>"$work/chromium.txt"
done

echo "load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in nivro chromium; do
    paint=$(grep -o 'first_paint_ms=[0-9-]*' "$work/$name.txt" | cut -d= -f2 | median)
    pss=$(grep -o 'pss_kb=[0-9]*' "$work/$name.txt" | cut -d= -f2 | median)
    procs=$(grep -o 'processes=[0-9]*' "$work/$name.txt" | cut -d= -f2 | median)
    printf '%-9s first paint median %6s ms   PSS median %6.1f MB   processes %s\n' "$name" "$paint" "$(awk -v k="$pss" 'BEGIN{print k/1024}')" "$procs"
done
strip -o "$work/nivro.stripped" "$nivro"
echo "stripped program: $(stat -c %s "$work/nivro.stripped") bytes ($(find "$root/ui" -type f | wc -l) page files packed inside)"
