# The downloads as users get them: made by the release presets (only they carry the
# release names), searched for the test variables that test builds obey.
release_log=$(mktemp)
echo "=== release downloads"
if cmake --preset release >/dev/null && cmake --build --preset release -j2 >/dev/null &&
    (cd build/release && cpack >/dev/null) &&
    cmake --preset windows-release >/dev/null && cmake --build --preset windows-release -j2 >/dev/null; then
    python3 tests/release/downloads_test.py \
        build/release/packages/nivro-0.1.0-linux-x86_64.tar.gz \
        build/release/src/shell/gtk/nivro \
        build/windows-release/packages/nivro-0.1.0-windows-x64.zip \
        build/windows-release/packages/nivro-0.1.0-setup-x64.exe \
        build/windows-release/src/tunnel_service/nivro-tunnel-service.exe | tee "$release_log"
    release_line=$(grep -E '^downloads: [0-9]+ passed, [0-9]+ failed$' "$release_log" | tail -1)
    if [ -n "$release_line" ]; then
        total_passed=$((total_passed + $(sed -E 's/downloads: ([0-9]+) passed.*/\1/' <<<"$release_line")))
        release_failed=$(sed -E 's/.*passed, ([0-9]+) failed/\1/' <<<"$release_line")
        total_failed=$((total_failed + release_failed))
        [ "$release_failed" -eq 0 ] || failed_suites+=("release downloads")
    else
        fail_step "release downloads"
    fi
else
    fail_step "release build"
fi
rm -f "$release_log"
