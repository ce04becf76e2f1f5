# Without a StatusNotifier watcher the icon sits in an XEmbed tray: left click shows the
# window, right click opens the two-item menu, "Выход" ends the process with 0.
start_xembed_host
bus_has org.kde.StatusNotifierWatcher && fail "a StatusNotifier watcher runs"
start_nivro
wait_until 90 window_visible || fail "the window did not appear"
icon_embedded() {
    local tray
    tray=$(xdotool search --class trayer | head -1)
    xwininfo -children -id "$tray" 2>/dev/null | grep -q 'child'
}
wait_until 60 icon_embedded || fail "the icon was not embedded in the tray"
sleep 1
read -r tx ty tw th < <(geometry_of "$(xdotool search --onlyvisible --class trayer | head -1)")
icon_x=$((tx + 8)) icon_y=$((ty + th / 2))

check_icon_clicks $icon_x $icon_y

start_standin_engine
click_popup_item 2 2
wait_nivro_exit 120 || fail "\"Выход\" did not end the process"
[ "$NIVRO_STATUS" = 0 ] || fail "\"Выход\" ended with status $NIVRO_STATUS"
wait_until 30 engine_gone || fail "the stand-in engine was left running"
note "ok"
