#!/usr/bin/env bash
# ctest starts the longest tests first once it knows how long each takes. A build folder that has
# not run its tests yet learns it from tests/test-costs.txt (seconds on a quiet 2-core machine);
# later runs keep ctest's own figures. A long test missing from the file starts last and holds up the
# end of a fresh clone's run, so refresh the file after adding or lengthening one.
#   scripts/seed-test-costs.sh BUILD_DIR   seeds BUILD_DIR's figures from the file, unless it has its own
#   scripts/seed-test-costs.sh --refresh [LOG...]
#                                          writes the file anew from whole runs' logs (by default
#                                          build/ctest.log and build-sanitize/ctest.log, which the test
#                                          command writes): every test that passed in 2 s or more
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --refresh ]; then
  # ctest's own figures are running averages it keeps per folder; a whole run's log says what each
  # test took in that run. The test command keeps both runs' logs.
  shift
  logs=("$@")
  [ "${#logs[@]}" -gt 0 ] || logs=(build/ctest.log build-sanitize/ctest.log)
  for log in "${logs[@]}"; do
    [ -e "$log" ] || { echo "no test log $log: run scripts/test.sh first" >&2; exit 1; }
  done
  # "12/870 Test #853: NAME .....   Passed   87.48 sec"
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed *\([0-9.]*\) sec$/\1 \2/p' "${logs[@]}" |
    awk '$2 >= 2 { printf "%s 1 %d\n", $1, $2 + 0.5 }' | sort -k3,3nr -k1,1 | awk '!seen[$1]++' > tests/test-costs.txt
  echo "tests/test-costs.txt: $(wc -l < tests/test-costs.txt) tests"
  exit 0
fi

costs="$1/Testing/Temporary/CTestCostData.txt"
if [ ! -e "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/test-costs.txt "$costs"
fi
