# The Linux build: unit, integration, page and end-to-end tests.
if cmake --preset test >/dev/null && cmake --build --preset test -j2; then
    run_ctest "linux" --preset test -j2 --timeout 600
else
    fail_step "linux build"
fi
