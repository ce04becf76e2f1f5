# The window: size, minimum size, no frame, centred; the page's title bar moves it; a close
# request hides it and the process stays; a second start exits 0 and brings it back; the
# page's close button hides it too; arguments are ignored. A tray shows the icon (without
# one a close ends NIVRO: see no_tray_test.sh).
start_sni_host
start_nivro --some --arguments
wait_until 90 window_visible || fail "the window did not appear"
win=$(main_window)

read -r x y w h < <(geometry_of "$win")
read -r sw sh < <(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
note "window $win at $x,$y size ${w}x$h on ${sw}x$sh"
[ "$w" = 1120 ] && [ "$h" = 720 ] || fail "size ${w}x$h, wanted 1120x720"
[ "$x" = $(((sw - 1120) / 2)) ] && [ "$y" = $(((sh - 720) / 2)) ] || fail "not centred: $x,$y"

props=$(xprop -id "$win")
grep -q 'program specified minimum size: 1000 by 660' <<<"$props" || fail "minimum size hint missing: $props"
grep -q '^WM_NAME(.*) = "NIVRO"' <<<"$props" || fail "title is not NIVRO"
# Motif hints: flags with the decorations bit set and no decorations.
motif=$(grep '^_MOTIF_WM_HINTS' <<<"$props") || fail "no frame hint"
IFS=', ' read -r -a hints <<<"${motif#*= }"
(( (hints[0] & 2) != 0 && hints[2] == 0 )) || fail "window is decorated: $motif"
grep -q '_NET_WM_ICON' <<<"$props" || fail "no window icon"

# A press on the page's title bar hands the move to the shell (GDK moves the window itself
# where no window manager runs). The page may still be loading: try until it moves.
moved() {
    local nx ny
    read -r nx ny _ < <(geometry_of "$win")
    [ "$nx" != "$x" ] || [ "$ny" != "$y" ]
}
drag_title_bar() {
    xdotool mousemove $((x + 600)) $((y + 20)) sleep 0.3 mousedown 1 sleep 0.4 \
        mousemove $((x + 640)) $((y + 45)) sleep 0.2 mousemove $((x + 680)) $((y + 70)) sleep 0.4 mouseup 1
    wait_until 2 moved
}
wait_until 60 drag_title_bar || fail "a drag on the title bar did not move the window"
read -r nx ny _ < <(geometry_of "$win")
note "dragged to $nx,$ny"
[ "$nx" = $((x + 80)) ] && [ "$ny" = $((y + 50)) ] || fail "the drag moved the window to $nx,$ny, wanted $((x + 80)),$((y + 50))"

wait_until 60 sni_registered || fail "no tray item registered"
close_request "$win"
wait_until 30 window_hidden || fail "a close request did not hide the window"
sleep 1
process_alive "$NIVRO_PID" || fail "the process ended on a close request"

first=$NIVRO_PID
"$NIVRO_BIN" >>"$E2E_ROOT/second.log" 2>&1 &
second=$!
started+=("$second")
wait_until 60 process_gone "$second" || fail "the second start did not end"
wait "$second"
[ $? = 0 ] || fail "the second start ended with a non-zero status"
wait_until 30 window_visible || fail "the second start did not bring the window back"
[ -s "$E2E_ROOT/second.log" ] && fail "the second start printed: $(cat "$E2E_ROOT/second.log")"
[ "$(pgrep -c -x -P $$ nivro)" = 1 ] || fail "more than one NIVRO runs"
process_alive "$first" || fail "the first instance is gone"

# The page's close button (right end of the title bar) takes the close request's path.
read -r x y w _ < <(geometry_of "$win")
xdotool mousemove $((x + w - 25)) $((y + 21)) sleep 0.3 click 1
wait_until 30 window_hidden || fail "the page's close button did not hide the window"
sleep 1
process_alive "$first" || fail "the process ended on the page's close button"
note "ok"
