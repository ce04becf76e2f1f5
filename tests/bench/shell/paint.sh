#!/usr/bin/env bash
# tests/bench/shell/paint.sh [SECONDS] [RUNS]: the web process's CPU per change of the connected
# view (paint.mjs), in NIVRO against the development service and the stand-in engine, RUNS times
# (default 60 s, 3 runs), with the load average. Needs a test-preset build (NIVRO_BUILD_DIR,
# default build/test).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${NIVRO_BUILD_DIR:-$root/build/test}
seconds=${1:-60}
runs=${2:-3}
source "$root/tests/bench/shell/common.sh"
devservice=$build/devservice/nivro-devservice
engine=$build/tools/standin-engine/nivro-standin-engine
for f in "$devservice" "$engine"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done

"$devservice" --port 0 --dir "$work/dev" --port-file "$work/devport" >"$work/devservice.log" 2>&1 &
pids+=($!)
disown $!
for _ in $(seq 1 100); do [ -s "$work/devport" ] && break; sleep 0.1; done
mkdir -p "$work/program"
# An image name of its own: a stop kills strays by name, also those of another run.
image=nivro-paint-engine-$$
cp "$engine" "$work/program/$image"
export NIVRO_TEST_SERVICE_URL=https://127.0.0.1:$(cat "$work/devport")/api/nivro \
       NIVRO_TEST_SERVICE_CA=$work/dev/ca.pem NIVRO_TEST_PROGRAM_DIR=$work/program \
       NIVRO_TEST_ENGINE_IMAGE=$image NIVRO_STANDIN_RECORD=$work/engine-record \
       SSL_CERT_FILE=$work/dev/ca.pem NIVRO_BIN=$nivro

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 "$runs"); do
    export NIVRO_TEST_INSTANCE_ID=paint$$-$i
    dbus-run-session -- node "$root/tests/bench/shell/paint.mjs" "$seconds"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
