#!/usr/bin/env bash
# Builds everything and runs every test, then the tests that need no browser again under
# AddressSanitizer and UndefinedBehaviorSanitizer (SMOKE_SKIP_SANITIZERS=1 leaves that pass out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Where a run's time went, for whoever makes it shorter.
echo "== built after ${SECONDS} s"
# The sanitizer build runs beside the tests, at low priority: most of the tests' time is spent
# waiting on browsers and time limits, not on the processor.
sanitize_build=""
if [ "${SMOKE_SKIP_SANITIZERS:-0}" != 1 ]; then
  nice -n 15 bash scripts/test-sanitizers.sh --build > build/sanitize-build.log 2>&1 &
  sanitize_build=$!
fi
status=0
# The recorder extension's tests (unit tests, the training server's contract, recordings in Chromium)
# run beside the C++ tests, in the moments those wait on time limits and slow pages.
bash scripts/test-extension.sh > build/extension-tests.log 2>&1 &
extension_tests=$!
# Four at a time, at most three of them with a browser (tests/browser-slots.json), the longest first.
# The log (build/ctest.log) is what scripts/seed-test-costs.sh --refresh learns the tests' times from.
bash scripts/seed-test-costs.sh build
ctest --test-dir build -j4 --resource-spec-file "$PWD/tests/browser-slots.json" --output-on-failure --timeout 600 |
  tee build/ctest.log || status=$?
echo "== the tests ended after ${SECONDS} s"
if ! wait "$extension_tests"; then status=1; fi
echo "== the recorder extension's tests (build/extension-tests.log), ended after ${SECONDS} s"
cat build/extension-tests.log
if [ -n "$sanitize_build" ]; then
  if ! wait "$sanitize_build"; then
    tail -n 60 build/sanitize-build.log >&2
    echo "the sanitizer build failed (build/sanitize-build.log)" >&2
    exit 1
  fi
  echo "== the sanitizer build ended after ${SECONDS} s"
  [ "$status" = 0 ] && { bash scripts/test-sanitizers.sh --run || status=$?; }
  echo "== the sanitizer pass ended after ${SECONDS} s"
fi
exit "$status"
