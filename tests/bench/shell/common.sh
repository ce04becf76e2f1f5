# Sourced by the shell benchmarks: a private work folder and HOME, one Xvfb display
# (1600 x 1000), the packaged page from a loopback HTTP server for Chromium, Chromium's
# --app command showing it where NIVRO's window goes, and the point of the connect button.
# Needs $build (a test-preset build folder).
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
# NIVRO_PROGRAM and NIVRO_UI_DIR: another build of the program and of the page, to compare with.
nivro=${NIVRO_PROGRAM:-$build/src/shell/gtk/nivro}
probe=$build/tests/bench/shell/nivro-shell-probe
for f in "$nivro" "$probe"; do [ -x "$f" ] || { echo "missing $f: build the test preset" >&2; exit 1; }; done

work=$(mktemp -d /tmp/nivro-bench.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{home,config,data,cache,runtime,chromium}
chmod 700 "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
       XDG_RUNTIME_DIR=$work/runtime
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
disown $!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$work/display")

# The page's files from loopback, for Chromium.
node -e '
const http = require("http"), fs = require("fs"), path = require("path");
const root = process.argv[1];
const types = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
  ".woff2": "font/woff2", ".svg": "image/svg+xml", ".png": "image/png", ".jpg": "image/jpeg" };
const srv = http.createServer((req, res) => {
  const p = path.join(root, decodeURIComponent(new URL(req.url, "http://x").pathname));
  if (!p.startsWith(root) || !fs.existsSync(p) || fs.statSync(p).isDirectory()) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { "content-type": types[path.extname(p)] || "application/octet-stream" });
  fs.createReadStream(p).pipe(res);
});
srv.listen(0, "127.0.0.1", () => fs.writeFileSync(process.argv[2], String(srv.address().port)));
' "${NIVRO_UI_DIR:-$root/ui}" "$work/port" &
pids+=($!)
disown $!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# The connect button's middle, with the window at 240,140 (centred 1120 x 720 on 1600 x 1000).
px=640 py=420
chromium_cmd=(chromium --app="http://127.0.0.1:$port/index.html" --user-data-dir="$work/chromium"
    --window-position=240,140 --window-size=1120,720 --no-sandbox --no-first-run --no-default-browser-check
    --password-store=basic --disable-background-networking --disable-component-update --disable-sync)

median() { sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
