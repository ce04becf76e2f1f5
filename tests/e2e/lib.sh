# Helpers for the end-to-end tests; sourced inside the test's D-Bus session.
set -uo pipefail

started=()
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
note() { echo "-- $*"; }
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s; fails the wait after SECONDS.
wait_until() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    while ! "$@"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.1
    done
}

# Starts NIVRO in the background; its pid in NIVRO_PID.
start_nivro() {
    "$NIVRO_BIN" "$@" >>"$E2E_ROOT/nivro.log" 2>&1 &
    NIVRO_PID=$!
    started+=("$NIVRO_PID")
}

# The main window (mapped or not): the 1120-wide toplevel of our class.
main_window() {
    local id
    for id in $(xdotool search --class net.nivro.app 2>/dev/null); do
        if xwininfo -id "$id" 2>/dev/null | grep -q 'Width: 1[0-9][0-9][0-9]$'; then
            echo "$id"
            return 0
        fi
    done
    return 1
}
window_visible() {
    local id
    id=$(main_window) || return 1
    xwininfo -id "$id" | grep -q 'Map State: IsViewable'
}
# A window never shown may not exist on the display at all.
window_hidden() {
    local id
    id=$(main_window) || return 0
    ! xwininfo -id "$id" | grep -q 'Map State: IsViewable'
}
geometry_of() { xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'; }

# Sends the close request a window manager sends (WM_DELETE_WINDOW).
close_request() { "$NIVRO_BUILD_DIR/tests/e2e/nivro-xclient" close "$1"; }

process_alive() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" | cut -c1)" != Z ]; }
process_gone() { ! process_alive "$1"; }

# Waits for NIVRO to end; its status in NIVRO_STATUS.
wait_nivro_exit() {
    local limit=$1
    wait_until "$limit" process_gone "$NIVRO_PID" || return 1
    wait "$NIVRO_PID"
    NIVRO_STATUS=$?
}

bus_has() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
sni_items() {
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null
}
sni_registered() { sni_items | grep -q 'org.kde.StatusNotifierItem-'; }
sni_gone() { ! sni_registered; }

# A StatusNotifier watcher and a host that shows the items in a bar at the top.
start_sni_host() {
    status-notifier-watcher >>"$E2E_ROOT/tray.log" 2>&1 &
    started+=($!)
    wait_until 60 bus_has org.kde.StatusNotifierWatcher || fail "no StatusNotifier watcher"
    gtk-sni-tray-standalone --top --beginning -s 32 >>"$E2E_ROOT/tray.log" 2>&1 &
    started+=($!)
    wait_until 60 xdotool search --onlyvisible --class gtk-sni-tray-standalone >/dev/null || fail "no tray bar"
}

# An XEmbed tray (no StatusNotifier watcher).
start_xembed_host() {
    trayer --edge top --align left --widthtype pixel --width 64 --heighttype pixel --height 32 --expand false \
        >>"$E2E_ROOT/tray.log" 2>&1 &
    started+=($!)
    wait_until 60 xdotool search --class trayer >/dev/null || fail "trayer did not come up"
}

# Mapped override-redirect windows (popup menus): "COUNT [X Y W H of the largest]".
popups() { "$NIVRO_BUILD_DIR/tests/e2e/nivro-xclient" popups; }
popup_shown() { [ "$(popups | cut -d' ' -f1)" -gt 0 ]; }
popup_closed() { [ "$(popups | cut -d' ' -f1)" = 0 ]; }

# check_icon_clicks X Y: with the window hidden, a left click on the tray icon at X,Y shows
# it and opens no menu; a right click opens a menu and leaves the window hidden (the menu
# stays open for the caller).
check_icon_clicks() {
    local x=$1 y=$2
    close_request "$(main_window)"
    wait_until 30 window_hidden || fail "close request did not hide the window"
    xdotool mousemove "$x" "$y" sleep 0.3 click 1
    wait_until 30 window_visible || fail "a left click on the icon did not show the window"
    popup_closed || fail "a left click opened a menu"

    close_request "$(main_window)"
    wait_until 30 window_hidden || fail "close request did not hide the window"
    xdotool mousemove "$x" "$y" sleep 0.3 click 3
    wait_until 30 popup_shown || fail "a right click opened no menu"
    sleep 1
    window_hidden || fail "a right click showed the window"
}

# The tray menu as exported over dbusmenu: one line per item, "label" in order.
menu_labels() {
    local svc=$1
    gdbus call --session --dest "$svc" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout \
        -- 0 -1 '@as []' | grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/"
}
menu_item_count() {
    gdbus call --session --dest "$1" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout \
        -- 0 -1 '@as []' | grep -o '<([0-9]*, {' | wc -l
}
# Clicks item N (1-based) of COUNT equal-height items of the open popup menu.
click_popup_item() {
    local n=$1 count=$2 _ px py pw ph
    read -r _ px py pw ph < <(popups)
    xdotool mousemove $((px + pw / 2)) $((py + ph * (2 * n - 1) / (2 * count))) sleep 0.3 click 1
}

# Starts a stray stand-in engine from the program folder, as an earlier run leaves one.
# Returns once the process runs the engine's image: until its exec, the quit's stray kill
# cannot know it for an engine.
start_standin_engine() {
    "$E2E_ENGINE" 3600 &
    ENGINE_PID=$!
    started+=("$ENGINE_PID")
    disown "$ENGINE_PID"
    wait_until 10 engine_started || fail "the stand-in engine did not start"
}
engine_started() { [ "$(readlink "/proc/$ENGINE_PID/exe" 2>/dev/null)" = "$(readlink -f "$E2E_ENGINE")" ]; }
engine_gone() { process_gone "$ENGINE_PID"; }
