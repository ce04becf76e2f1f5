# A desktop that shows no tray icon (no StatusNotifier host, no XEmbed tray): closing the
# window ends NIVRO with 0 and its engine, instead of hiding it where nobody can reach it;
# the start-minimized flag does not keep the window hidden; and a StatusNotifier host that
# comes later brings closing into the tray back.
mkdir -p "$XDG_CONFIG_HOME/net.nivro.app"
printf '1' >"$XDG_CONFIG_HOME/net.nivro.app/start_minimized"
start_nivro
wait_until 90 window_visible || fail "with the flag but no tray the window never showed"
win=$(main_window)
start_standin_engine
close_request "$win"
wait_nivro_exit 60 || fail "a close without a tray did not end NIVRO"
[ "$NIVRO_STATUS" = 0 ] || fail "the close ended NIVRO with status $NIVRO_STATUS"
wait_until 30 engine_gone || fail "the stand-in engine was left running"

# A tray that comes later.
rm -f "$XDG_CONFIG_HOME/net.nivro.app/start_minimized"
start_nivro
wait_until 90 window_visible || fail "the window did not appear"
win=$(main_window)
start_sni_host
wait_until 60 sni_registered || fail "the tray item did not register with the late watcher"
# The host's registration reaches NIVRO through the watcher's signal: give it a moment.
sleep 2
close_request "$win"
wait_until 30 window_hidden || fail "with a tray the close did not hide the window"
sleep 1
process_alive "$NIVRO_PID" || fail "NIVRO ended on a close although a tray shows it"
note "ok"
