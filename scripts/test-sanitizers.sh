#!/usr/bin/env bash
# Builds the tests that need no browser with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs them. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# -O1 without full debug info: line tables are enough for the reports' stack traces, and the build
# costs far less than -O2 -g.
cmake -S . -B build-sanitize -G Ninja -DSMOKE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" "${launcher[@]}" >/dev/null
cmake --build build-sanitize -j"$(nproc)" --target tests-without-browser

# Leak checking stays on: LeakSanitizer works here (it needs ptrace-like access to the process's own
# threads, which some containers refuse; set detect_leaks=0 there).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Browser tests are not built here; ctest still lists each as a "_NOT_BUILT" placeholder.
ctest --test-dir build-sanitize -LE browser -E '_NOT_BUILT$' -j2 --output-on-failure --timeout 600
