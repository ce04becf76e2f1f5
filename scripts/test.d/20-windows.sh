# The Windows build: cross-built with mingw-w64, its suite run by CTest under Wine in a
# fresh prefix made under the build folder (the suite's wrapper points every Windows
# program at it; see tests/windows).
windows_prefix="$root/build/windows/wine-prefix"

# wine_in_prefix COMMAND...: runs a Wine command in the suite's prefix.
wine_in_prefix() {
    WINEPREFIX="$windows_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}

if cmake --preset windows >/dev/null && cmake --build --preset windows -j2; then
    wine_in_prefix wineserver -k 2>/dev/null
    rm -rf "$windows_prefix"
    # A display for the window and tray tests. Wine takes the screen of a session from
    # the first program that shows anything, so the session starts on this display.
    windows_display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$windows_display_file" >/dev/null 2>&1 &
    windows_xvfb=$!
    for _ in $(seq 100); do [ -s "$windows_display_file" ] && break; sleep 0.1; done
    windows_display=":$(head -n1 "$windows_display_file")"
    rm -f "$windows_display_file"
    if [ "$windows_display" != ":" ] &&
        env -u DISPLAY WINEPREFIX="$windows_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
            wineboot -i >/dev/null 2>&1 && wine_in_prefix wineserver -w; then
        # One server for the whole run; Wine's own services start here, away from the
        # pipes through which CTest reads each test's output.
        wine_in_prefix wineserver -p
        DISPLAY="$windows_display" wine_in_prefix wine cmd /c exit >/dev/null 2>&1
        DISPLAY="$windows_display" run_ctest "windows" --preset windows -j2 --timeout 120
        wine_in_prefix wineserver -k 2>/dev/null
    else
        fail_step "windows prefix"
    fi
    kill "$windows_xvfb" 2>/dev/null
    wait "$windows_xvfb" 2>/dev/null
else
    fail_step "windows build"
fi
unset -f wine_in_prefix
