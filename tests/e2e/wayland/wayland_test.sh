# NIVRO as a Wayland client: the page from nivro://app/ with routes from the loopback
# development service, the window's size, the second start's handover, the tray item and its "Выход".
here=$(dirname "${BASH_SOURCE[0]}")
# No X display and no Xwayland: a program that comes up here is a Wayland client.
[ -n "${WAYLAND_DISPLAY:-}" ] && [ -z "${DISPLAY:-}" ] || fail "not a Wayland-only session"

mkdir -p "$E2E_ROOT/devservice"
"$NIVRO_DEVSERVICE" --port 0 --dir "$E2E_ROOT/devservice" \
    --port-file "$E2E_ROOT/devservice/port" >>"$E2E_ROOT/devservice.log" 2>&1 &
started+=($!)
port_written() { grep -q . "$E2E_ROOT/devservice/port" 2>/dev/null; }
wait_until 30 port_written || fail "the development service did not start: $(cat "$E2E_ROOT/devservice.log")"
export NIVRO_TEST_SERVICE_URL=https://127.0.0.1:$(head -1 "$E2E_ROOT/devservice/port")/api/nivro
export NIVRO_TEST_SERVICE_CA=$E2E_ROOT/devservice/ca.pem

status-notifier-watcher >>"$E2E_ROOT/tray.log" 2>&1 &
started+=($!)
wait_until 60 bus_has org.kde.StatusNotifierWatcher || fail "no StatusNotifier watcher"

inspector=$(node -e "import('$(cd "$here/.." && pwd)/webdriver.mjs').then(async (m) => console.log(await m.freePort()))")
WEBKIT_INSPECTOR_SERVER=127.0.0.1:$inspector start_nivro --automation
first=$NIVRO_PID
own_item() { sni_items | grep -q "org.kde.StatusNotifierItem-$first-"; }
wait_until 60 own_item || fail "no tray item registered: $(sni_items) $(cat "$E2E_ROOT/nivro.log")"
process_alive "$first" || fail "the program ended: $(cat "$E2E_ROOT/nivro.log")"

INSPECTOR=127.0.0.1:$inspector FIRST_PID=$first node "$here/wayland.mjs" || fail "$(cat "$E2E_ROOT/nivro.log")"
process_alive "$first" || fail "the first instance ended"
[ "$(sni_items | grep -o 'StatusNotifierItem-' | wc -l)" = 1 ] || fail "tray items: $(sni_items)"

# "Выход" from the item's menu, as a StatusNotifier host sends it, ends the program with 0.
svc=$(sni_items | grep -o "org.kde.StatusNotifierItem-$first-[0-9]*")
quit_id=$(gdbus call --session --dest "$svc" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout \
    -- 0 -1 '@as []' | grep -o "([0-9]*, {'label': <'Выход'>" | grep -o '[0-9]*' | head -1)
[ -n "$quit_id" ] || fail "no \"Выход\" in the tray menu"
gdbus call --session --dest "$svc" --object-path /MenuBar --method com.canonical.dbusmenu.Event \
    -- "$quit_id" clicked '<int32 0>' 0 >/dev/null || fail "the menu refused the click"
wait_nivro_exit 60 || fail "\"Выход\" did not end the program"
[ "$NIVRO_STATUS" = 0 ] || fail "\"Выход\" ended with status $NIVRO_STATUS"
wait_until 30 sni_gone || fail "the tray item stayed registered"
note "ok"
