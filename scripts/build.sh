#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/toolchain.sh
# Configure every time: folders that appear later join the build only through a fresh configure.
# Line tables only: failure reports name frames from the exported symbols, not from debug info, and
# full debug info makes every compile and link slower (a fifth on the heaviest files).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "${toolchain[@]}" >/dev/null
cmake --build build -j"$(nproc)" "$@"
