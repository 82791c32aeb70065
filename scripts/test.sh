#!/usr/bin/env bash
# Builds everything and runs every test, then the tests that need no browser again under
# AddressSanitizer and UndefinedBehaviorSanitizer (SMOKE_SKIP_SANITIZERS=1 leaves that pass out).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build -j2 --output-on-failure --timeout 600
# The recorder extension: unit tests, the training server's contract and recordings in Chromium.
bash scripts/test-extension.sh
if [ "${SMOKE_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/test-sanitizers.sh
fi
