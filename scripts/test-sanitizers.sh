#!/usr/bin/env bash
# Builds the tests that need no browser with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs them. Any report fails the run.
#   scripts/test-sanitizers.sh            build, then run
#   scripts/test-sanitizers.sh --build    build only (scripts/test.sh builds while the other tests run)
#   scripts/test-sanitizers.sh --run      run what was built
set -euo pipefail
cd "$(dirname "$0")/.."
phase="${1:-all}"

if [ "$phase" != --run ]; then
  bash scripts/setup.sh
  # The tests' own objects come from the normal build (build/): they are not instrumented here either.
  if [ -f build/build.ninja ]; then
    cmake --build build -j"$(nproc)" --target tests-without-browser
  else
    bash scripts/build.sh --target tests-without-browser
  fi
  source scripts/toolchain.sh
  # Unoptimized with line tables only: reports name every frame, and the instrumented build takes
  # about a third of the processor time it takes at -O1; full debug info would only slow it more.
  cmake -S . -B build-sanitize -G Ninja -DSMOKE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DSMOKE_TEST_OBJECTS="$PWD/build" "${toolchain[@]}" >/dev/null
  cmake --build build-sanitize -j"$(nproc)" --target tests-without-browser
fi
[ "$phase" = --build ] && exit 0

# LeakSanitizer stops the process's threads with ptrace at exit; that works on our machines, so leak
# checking stays on (where ptrace is refused, run with ASAN_OPTIONS=detect_leaks=0).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Each test program runs whole (browser tests are not built here), four at a time, the longest first:
# the longest ones mostly wait on time limits and loopback peers rather than the processor.
bash scripts/seed-test-costs.sh build-sanitize
ctest --test-dir build-sanitize -j4 --output-on-failure --timeout 600 | tee build-sanitize/ctest.log
