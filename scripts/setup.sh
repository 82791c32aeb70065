#!/usr/bin/env bash
# Installs everything the build, the tests and the agent need on Debian 12. Idempotent and quiet when
# everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates ccache clang-16 lld-16 libclang-rt-16-dev
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev openssl zlib1g-dev libpng-dev
  adduser systemd
  chromium chromium-driver
  nodejs
)

# One set-up at a time: CI builds the fuzz targets beside the tests, and both begin with this script.
exec 9>"${TMPDIR:-/tmp}/smoke-test-agent-setup.lock"
flock 9

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
