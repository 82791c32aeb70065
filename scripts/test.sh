#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ctest --test-dir build -j2 --output-on-failure --timeout 600
# The recorder extension: unit tests, the training server's contract and recordings in Chromium.
bash scripts/test-extension.sh
