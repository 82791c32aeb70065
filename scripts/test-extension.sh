#!/usr/bin/env bash
# Runs the recorder extension's tests with Node's own test runner: the unit tests, the server contract
# (fake, and the real training-server when built) and the end-to-end recordings in Chromium, which need
# build/bin/standin-projects-server and build/bin/smoke-run. Paths can be changed through TRAINING_SERVER_BIN,
# STANDIN_BIN, SMOKE_RUN_BIN, CHROMIUM_BIN, CHROMEDRIVER_BIN and SMOKE_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v node >/dev/null; then
  echo "node is missing: install Debian's nodejs package (scripts/setup.sh does)" >&2
  exit 1
fi
exec node --test "$@" tests/extension/
