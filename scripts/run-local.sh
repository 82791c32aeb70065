#!/usr/bin/env bash
# Runs the agent's work cycle against the stand-in projects server on loopback for a while
# (RUN_SECONDS, default 150), then interrupts it and shows what the agent reported.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target smoke-test-agent standin-projects-server

RUN_SECONDS="${RUN_SECONDS:-150}"
work="$(mktemp -d)"
trap 'kill "$standin" 2>/dev/null || true; rm -rf "$work"' EXIT

build/bin/standin-projects-server --data tools/standin/data/seed.json \
  --port-file "$work/port" --reported-file "$work/reported.json" &
standin=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"

echo "== agent against the stand-in at http://127.0.0.1:$port for ${RUN_SECONDS}s =="
# The stand-in also answers as the LLM endpoint, so plan generation works without network access.
PROJECTS_API_URL="http://127.0.0.1:$port" AGENT_API_KEY="${AGENT_API_KEY:-local-dev-key}" \
ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_API_KEY="${LOCAL_LLM_KEY:-local-stand-in}" \
SMOKE_POLL_INTERVAL="${SMOKE_POLL_INTERVAL:-10}" \
  timeout --preserve-status -s INT "$RUN_SECONDS" build/bin/smoke-test-agent || true

kill -INT "$standin"; wait "$standin" || true
echo "== what the agent reported to the stand-in =="
cat "$work/reported.json"
