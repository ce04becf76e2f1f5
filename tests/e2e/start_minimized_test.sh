# With the start-minimized flag file only the tray icon shows; a second start brings the
# window up. The flag is anything at the path, whatever its content.
mkdir -p "$XDG_CONFIG_HOME/net.nivro.app"
printf 'set by hand' >"$XDG_CONFIG_HOME/net.nivro.app/start_minimized"
start_sni_host
start_nivro
wait_until 90 sni_registered || fail "no tray item registered"
# The page loads and the setup hook has long run by the time the item is there; give a
# slow machine a few more seconds to show a window that should not be shown.
sleep 5
window_hidden || fail "the window was shown although the flag file exists"

"$NIVRO_BIN" >>"$E2E_ROOT/second.log" 2>&1 &
second=$!
started+=("$second")
wait_until 60 process_gone "$second" || fail "the second start did not end"
wait "$second" || fail "the second start ended with a non-zero status"
wait_until 30 window_visible || fail "the second start did not show the window"
note "ok"
