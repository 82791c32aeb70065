#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang 16 into build-fuzz/ and runs each one for a bounded
# time from its seed corpus in fuzz/corpus/<target>/. Any crash, leak or failed invariant fails the
# run; libFuzzer leaves the input that did it in build-fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [SECONDS]          every target for SECONDS each (default 20), as CI runs it
#   scripts/fuzz.sh --long [SECONDS]   every target for SECONDS each (default 1800) in two processes,
#                                      keeping what it learns in build-fuzz/corpus/<target>/
#   scripts/fuzz.sh --build            builds the targets and runs none
#   FUZZ_TARGETS="json_fuzz plan_fuzz" limits either mode to those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = "--build" ]; then
  build_only=1
  shift
fi
long=0
if [ "${1:-}" = "--long" ]; then
  long=1
  shift
fi
seconds="${1:-$([ "$long" = 1 ] && echo 1800 || echo 20)}"

bash scripts/setup.sh
source scripts/toolchain.sh
cmake -S . -B build-fuzz -G Ninja -DSMOKE_FUZZ=ON -DSMOKE_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" "${toolchain[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz-all
[ "$build_only" = 1 ] && exit 0

targets=(${FUZZ_TARGETS:-json_fuzz dotenv_fuzz step_conversion_fuzz plan_fuzz webdriver_answer_fuzz sentry_dsn_fuzz})
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# One target: its log in build-fuzz/<target>.log; a finding leaves build-fuzz/<target>.failed.
fuzz_one() {
  local target="$1"
  local findings="build-fuzz/findings/$target"
  mkdir -p "$findings"
  rm -f "build-fuzz/$target.failed"
  # New inputs go to the first folder, never to the seeds. A long run keeps what it learns for the
  # next one; a short run starts from the seeds alone.
  local learned="build-fuzz/corpus/$target"
  if [ "$long" = 0 ]; then rm -rf "$learned"; fi
  mkdir -p "$learned"
  local args=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$findings/")
  if [ "$long" = 1 ]; then args+=(-fork=2); fi
  "build-fuzz/bin/$target" "${args[@]}" "$learned" "fuzz/corpus/$target" > "build-fuzz/$target.log" 2>&1 ||
    touch "build-fuzz/$target.failed"
}

# A short run takes the targets as many at a time as there are processors; a long run forks its own.
jobs=1
if [ "$long" = 0 ]; then jobs="$(nproc)"; fi
running=0
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=()
for target in "${targets[@]}"; do
  if [ -e "build-fuzz/$target.failed" ]; then
    failed+=("$target")
    echo "== $target found a fault:"
    tail -n 40 "build-fuzz/$target.log"
  else
    echo "$target: $(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "build-fuzz/$target.log" | tr '\n' ' ')"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
  exit 1
fi
