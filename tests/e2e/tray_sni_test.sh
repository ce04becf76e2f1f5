# The tray as a StatusNotifierItem: left click shows the window, right click opens the
# two-item menu without showing it, "Выход" ends the process with 0 and no engine left.
start_sni_host
start_nivro
wait_until 90 window_visible || fail "the window did not appear"
wait_until 60 sni_registered || fail "no tray item registered: $(sni_items)"
svc=$(sni_items | grep -o 'org.kde.StatusNotifierItem-[0-9]*-[0-9]*' | head -1)

props=$(gdbus call --session --dest "$svc" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)
grep -q "'Id': <'main-tray'>" <<<"$props" || fail "item id: $props"
grep -q "'ToolTip': <('', @a(iiay) \[\], 'NIVRO', '')>" <<<"$props" || fail "tooltip: $props"
grep -q "'IconPixmap': <\[(16, 16, \[byte" <<<"$props" || fail "16 x 16 icon: $props"
[ "$(menu_labels "$svc" | tr '\n' '|')" = "Открыть NIVRO|Выход|" ] || fail "menu: $(menu_labels "$svc")"
[ "$(menu_item_count "$svc")" = 2 ] || fail "the menu has more than its two items (a separator?)"

# The icon is the first in the bar along the top edge.
icon_x=16 icon_y=16
check_icon_clicks $icon_x $icon_y

# "Открыть NIVRO" from the menu.
click_popup_item 1 2
wait_until 30 window_visible || fail "\"Открыть NIVRO\" did not show the window"

start_standin_engine
xdotool mousemove $icon_x $icon_y sleep 0.3 click 3
wait_until 30 popup_shown || fail "a right click opened no menu"
click_popup_item 2 2
wait_nivro_exit 120 || fail "\"Выход\" did not end the process"
[ "$NIVRO_STATUS" = 0 ] || fail "\"Выход\" ended with status $NIVRO_STATUS"
wait_until 30 engine_gone || fail "the stand-in engine was left running"
wait_until 30 sni_gone || fail "the tray item stayed registered"
note "ok"
