#!/usr/bin/env bash
# Builds the Debian package of the agent into build-package/ (the two programs, release build, no
# tests) and prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/toolchain.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSMOKE_BUILD_TESTS=OFF \
  -DSMOKE_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/opt/smoke-test-agent "${toolchain[@]}" >/dev/null
cmake --build build-package -j"$(nproc)" --target smoke-test-agent smoke-run recorder_extension
(cd build-package && cpack -G DEB >/dev/null)
ls "$PWD"/build-package/smoke-test-agent_*.deb
