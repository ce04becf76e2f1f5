# The unit tests and the fuzz seed corpora once more, under AddressSanitizer (leaks
# included) and UndefinedBehaviorSanitizer.
if cmake --preset asan >/dev/null &&
    cmake --build --preset asan -j2 --target nivro_unit_tests nivro_fuzz_replay; then
    run_ctest "sanitizers" --preset asan -j2 --timeout 600
else
    fail_step "sanitizer build"
fi
