#!/usr/bin/env bash
# Installs what building and running the two programs needs, builds only tovel-bridge and
# rackmond, installs them into ~/.local/opt/tovel-bridge and runs that installed copy (tovel-bridge
# with its rackmond beside it). scripts/test.sh installs and builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --programs
# A build folder made here leaves the tests and benchmarks out, so that configuring needs none of
# their packages; one that scripts/test.sh made keeps them, and only the two programs are built.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=OFF -DTOVEL_BUILD_BENCHMARKS=OFF
fi
cmake --build build -j"$(nproc)" --target tovel-bridge rackmond
bash scripts/install.sh
exec "$HOME/.local/opt/tovel-bridge/tovel-bridge" "$@"
