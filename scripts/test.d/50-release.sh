# The downloads as users get them: made by the release presets (only they carry the
# release names), given an engine as a release build is, in folders of their own so that
# build/release keeps what its developer gave it. The project's stand-in engines play the
# given files (the build never fetches the real one). Searched for the test variables that
# test builds obey, and checked for the engine, its licence and notice; a build given no
# engine is only configured, to see its downloads named so.
release_log=$(mktemp)
echo "=== release downloads"
engine=build/test/tools/standin-engine/nivro-standin-engine
windows_engine=build/windows/tests/windows/nivro-wintest-engine.exe
licence=/usr/share/common-licenses/GPL-3
engines_ok=true
if [ ! -x "$engine" ]; then
    { cmake --preset test >/dev/null && cmake --build --preset test -j2 --target nivro-standin-engine >/dev/null; } ||
        engines_ok=false
fi
if [ ! -f "$windows_engine" ]; then
    { cmake --preset windows >/dev/null && cmake --build --preset windows -j2 --target nivro-wintest-engine >/dev/null; } ||
        engines_ok=false
fi
with=(-DNIVRO_ENGINE_LICENSE="$licence" -DNIVRO_ENGINE_VERSION=)
if $engines_ok &&
    cmake --preset release -B build/release-downloads "${with[@]}" -DNIVRO_ENGINE="$root/$engine" >/dev/null &&
    cmake --build build/release-downloads -j2 >/dev/null &&
    (cd build/release-downloads && cpack >/dev/null) &&
    cmake --preset windows-release -B build/windows-release-downloads "${with[@]}" \
        -DNIVRO_ENGINE="$root/$windows_engine" -DNIVRO_ENGINE_VERSION=1.13.2 >/dev/null &&
    cmake --build build/windows-release-downloads -j2 >/dev/null &&
    cmake --preset release -B build/release-without-engine -DNIVRO_ENGINE= >/dev/null &&
    cmake --preset windows-release -B build/windows-release-without-engine -DNIVRO_ENGINE= >/dev/null; then
    # shellcheck disable=SC2046
    python3 tests/release/downloads_test.py \
        --engine "$engine" --windows-engine "$windows_engine" --licence "$licence" --version 1.13.2 \
        --without build/release-without-engine/downloads.txt \
        --without build/windows-release-without-engine/downloads.txt \
        $(cat build/release-downloads/downloads.txt build/windows-release-downloads/downloads.txt) \
        build/release-downloads/src/shell/gtk/nivro \
        build/windows-release-downloads/src/tunnel_service/nivro-tunnel-service.exe | tee "$release_log"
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
