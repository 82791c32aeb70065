#!/usr/bin/env bash
# Runs the agent's work cycle for a while (RUN_SECONDS, default 150) against the stand-in on loopback,
# which serves the projects server, the LLM endpoint, the agent link and error tracking; then
# interrupts it and ends with a short account of what the agent reported, what each of them received
# and the agent's reports, naming the one to open first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target smoke-test-agent standin-projects-server

RUN_SECONDS="${RUN_SECONDS:-150}"
work="$(mktemp -d -t smoke-local.XXXXXX)"
standin=
trap '[ -z "$standin" ] || kill "$standin" 2>/dev/null || true; rm -f "$work/smoke-test-agent"' EXIT

# The agent keeps its plans, and its reports beside them, next to its executable: run it from the
# work folder so they land there and not in build/.
ln build/bin/smoke-test-agent "$work/" 2>/dev/null || cp build/bin/smoke-test-agent "$work/"

build/bin/standin-projects-server --data tools/standin/data/seed.json --env-file "$work/standin.env" \
  --reported-file "$work/reported.json" --reported-summary-file "$work/reported-summary.txt" \
  --link-file "$work/link-frames.jsonl" --envelopes-file "$work/envelopes.jsonl" --summary-file "$work/summary.txt" &
standin=$!
for _ in $(seq 200); do [ -s "$work/standin.env" ] && break; sleep 0.05; done
# PROJECTS_API_URL, ANTHROPIC_BASE_URL, WS_URL and SENTRY_DSN: every address the agent uses is the stand-in's.
while IFS='=' read -r name value; do export "$name=$value"; done <"$work/standin.env"

echo "== agent against the stand-in at $PROJECTS_API_URL for ${RUN_SECONDS}s =="
echo "   agent link $WS_URL, error tracking $SENTRY_DSN, work folder $work"
# The stand-in also answers as the LLM endpoint, so plan generation works without network access.
# The agent runs in the work folder, so a .env of the checkout does not point it elsewhere.
(cd "$work" && AGENT_API_KEY="${AGENT_API_KEY:-local-dev-key}" ANTHROPIC_API_KEY="${LOCAL_LLM_KEY:-local-stand-in}" \
  SMOKE_POLL_INTERVAL="${SMOKE_POLL_INTERVAL:-10}" \
  timeout --preserve-status -s INT "$RUN_SECONDS" ./smoke-test-agent) || true

kill -INT "$standin" 2>/dev/null || true; wait "$standin" || true; standin=
# The closing screen: what was reported and received, in short, then the reports; the full records stay
# in the work folder.
echo "== what the agent reported to the projects server =="
cat "$work/reported-summary.txt"
echo "   (every plan, run submission, log line and mark in full: $work/reported.json)"
echo "== what each component received =="
cat "$work/summary.txt"
echo "   (link frames in $work/link-frames.jsonl, envelopes in $work/envelopes.jsonl)"
echo "== the agent's reports =="
if [ -d "$work/reports" ] && [ -n "$(find "$work/reports" -name '*.html' -print -quit)" ]; then
  # One line per folder (project, then a plan, the smoke test or the deployment summaries). Report
  # names are times that sort as text, so the last name is the newest.
  echo "in $work/reports ($(find "$work/reports" -name '*.html' | wc -l) reports):"
  (cd "$work/reports"
    folders="$(find . -name '*.html' -printf '%h/\n' | sed 's|^\./||' | sort | uniq -c)"
    width="$(awk '{ if (length($2) > w) w = length($2) } END { print w }' <<<"$folders")"
    while read -r count folder; do
      newest="$(find "$folder" -maxdepth 1 -name '*.html' -printf '%f\n' | sort | tail -n 1)"
      word=reports; [ "$count" -ne 1 ] || word=report
      printf '  %-*s %3d %-8s newest %s\n' "$width" "$folder" "$count" "$word," "$newest"
    done <<<"$folders")
  newest_of() { find "$work/reports" -path "$1" -printf '%f %p\n' | sort | tail -n 1 | cut -d' ' -f2-; }
  first="$(newest_of '*/deployments/*.html')"
  if [ -n "$first" ]; then
    echo "open first, the newest deployment summary: $first"
  else
    echo "open first, the newest report: $(newest_of '*.html')"
  fi
else
  echo "no reports yet ($work/reports)"
fi
echo "(remove the work folder with: rm -rf $work)"
