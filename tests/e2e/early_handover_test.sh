# A second start while the first is still setting up: here the session bus lets clients in
# and then never answers a call, which holds the first instance's start (GTK's own portal
# and our tray ask the bus) for many seconds. The second start is taken at once and ends
# with 0, and the first shows its window when its setup is done.
python3 -c '
import socket, sys, threading
def serve(c):
    # The authentication exchange, then silence.
    data = b""
    while True:
        chunk = c.recv(4096)
        if not chunk:
            return
        data += chunk
        while b"\r\n" in data:
            line, data = data.split(b"\r\n", 1)
            line = line.lstrip(b"\0")
            if line == b"AUTH":
                c.sendall(b"REJECTED EXTERNAL\r\n")
            elif line == b"AUTH EXTERNAL":
                c.sendall(b"DATA\r\n")
            elif line.startswith(b"AUTH ") or line.startswith(b"DATA"):
                c.sendall(b"OK 0123456789abcdef0123456789abcdef\r\n")
            elif line == b"NEGOTIATE_UNIX_FD":
                c.sendall(b"AGREE_UNIX_FD\r\n")
            elif line == b"BEGIN":
                while c.recv(65536):
                    pass
                return
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
' "$E2E_ROOT/stalled-bus" &
started+=("$!")
wait_until 10 test -S "$E2E_ROOT/stalled-bus" || fail "the stalled bus did not come up"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_ROOT/stalled-bus"

start_nivro
first=$NIVRO_PID
sleep 1
process_alive "$first" || fail "the first start ended: $(cat "$E2E_ROOT/nivro.log")"
window_visible && fail "the window is up already: the bus did not hold the setup"

"$NIVRO_BIN" >>"$E2E_ROOT/second.log" 2>&1 &
second=$!
started+=("$second")
wait_until 30 process_gone "$second" || fail "the second start did not end"
wait "$second"
status=$?
[ "$status" = 0 ] || fail "the second start ended with $status: $(cat "$E2E_ROOT/second.log")"
[ -s "$E2E_ROOT/second.log" ] && fail "the second start printed: $(cat "$E2E_ROOT/second.log")"
wait_until 90 window_visible || fail "the first instance never showed its window"
process_alive "$first" || fail "the first instance is gone"
note "ok"
