# The Windows build: cross-built with mingw-w64, its suite run by CTest under Wine in a
# fresh prefix made under the build folder (the suite's wrapper points every Windows
# program at it; see tests/windows).
windows_prefix="$root/build/windows/wine-prefix"

# wine_in_prefix COMMAND...: runs a Wine command in the suite's prefix, without a display.
wine_in_prefix() {
    env -u DISPLAY WINEPREFIX="$windows_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}

if cmake --preset windows >/dev/null && cmake --build --preset windows -j2; then
    wine_in_prefix wineserver -k 2>/dev/null
    rm -rf "$windows_prefix"
    if wine_in_prefix wineboot -i >/dev/null 2>&1 && wine_in_prefix wineserver -w; then
        # One server for the whole run; Wine's own services start here, away from the
        # pipes through which CTest reads each test's output.
        wine_in_prefix wineserver -p
        wine_in_prefix wine cmd /c exit >/dev/null 2>&1
        run_ctest "windows" --preset windows --timeout 120
        wine_in_prefix wineserver -k 2>/dev/null
    else
        fail_step "windows prefix"
    fi
else
    fail_step "windows build"
fi
unset -f wine_in_prefix
