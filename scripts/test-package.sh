#!/usr/bin/env bash
# Builds the Debian package, installs it here with dpkg, checks the service unit, runs the installed
# smoke-run as the service user against a loopback page, then removes and purges the package.
# Needs root (dpkg) and the test build in build/ (for the stand-in server that serves the page).
set -euo pipefail
cd "$(dirname "$0")/.."
deb="$(bash scripts/package.sh | tail -n 1)"
bash scripts/build.sh --target standin-projects-server >/dev/null

work="$(mktemp -d)"
standin=""
cleanup() {
  [ -z "$standin" ] || kill "$standin" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== install $deb"
dpkg -i "$deb" >/dev/null
test -x /opt/smoke-test-agent/smoke-test-agent
test -f /opt/smoke-test-agent/extension/manifest.json
test -f /opt/smoke-test-agent/.env.example
[ "$(stat -c %U /opt/smoke-test-agent/plans)" = smoke-test ]
# Reports beside plans/, in the state directory, writable by the service user alone.
[ "$(readlink /opt/smoke-test-agent/reports)" = /var/lib/smoke-test-agent/reports ]
[ "$(stat -L -c '%U:%G %a' /opt/smoke-test-agent/reports)" = "smoke-test:smoke-test 750" ]
[ "$(stat -c '%U:%G %a' /etc/smoke-test-agent/env)" = "root:smoke-test 640" ]
[ "$(readlink -f /usr/bin/smoke-run)" = /opt/smoke-test-agent/smoke-run ]
/opt/smoke-test-agent/smoke-test-agent --version
smoke-run --help | grep -q "Usage: smoke-run"

echo "== systemd-analyze verify"
systemd-analyze verify /lib/systemd/system/smoke-test-agent.service

echo "== installed smoke-run as smoke-test against a loopback page"
build/bin/standin-projects-server --data tools/standin/data/seed.json --port-file "$work/port" \
  --reported-file "$work/reported.json" &
standin=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
chmod 755 "$work"
(cd / && runuser -u smoke-test -- smoke-run --url "http://127.0.0.1:$(cat "$work/port")/app/" \
  --report /opt/smoke-test-agent/reports/package-check.html) >"$work/result.json"
cat "$work/result.json"
grep -q '"passed": true' "$work/result.json"
# The service user writes reports where the agent keeps them.
grep -q 'id="verdict">PASSED<' /opt/smoke-test-agent/reports/package-check.html
rm /opt/smoke-test-agent/reports/package-check.html

echo "== remove and purge"
dpkg -r smoke-test-agent >/dev/null
test ! -e /usr/bin/smoke-run
test ! -e /opt/smoke-test-agent/smoke-run
test ! -e /lib/systemd/system/smoke-test-agent.service
# Removing keeps the agent's state (reports among it); purging takes it.
test -d /var/lib/smoke-test-agent/reports
dpkg -P smoke-test-agent >/dev/null
test ! -e /opt/smoke-test-agent
test ! -e /var/lib/smoke-test-agent
test ! -e /etc/smoke-test-agent
echo "package checks passed"
