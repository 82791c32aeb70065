#!/usr/bin/env bash
# ctest starts the longest tests first once it knows how long each takes. A build folder that has
# not run its tests yet learns it from tests/test-costs.txt (seconds on a busy 2-core machine);
# later runs keep ctest's own figures.
#   scripts/seed-test-costs.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
costs="$1/Testing/Temporary/CTestCostData.txt"
if [ ! -e "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/test-costs.txt "$costs"
fi
