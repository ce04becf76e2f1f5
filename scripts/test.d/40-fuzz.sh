# Each libFuzzer target for a bounded number of inputs (clang build); scripts/fuzz-long
# runs them for longer.
if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j2 --target nivro_fuzzers; then
    run_ctest "fuzz" --test-dir build/fuzz -L '^fuzz$' -j2
else
    fail_step "fuzz build"
fi
