#!/usr/bin/env bash
# Builds the Debian package of the agent from the build in build/ and prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target smoke-test-agent smoke-run recorder_extension >/dev/null
rm -rf build/package
cpack --config build/CPackConfig.cmake -B build/package >/dev/null
ls "$PWD"/build/package/*.deb
