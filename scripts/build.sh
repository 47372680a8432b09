#!/usr/bin/env bash
# Configures and builds everything into build/ (the programs land in build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
# Tests and benchmarks on, also in a build folder that scripts/run.sh made without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTOVEL_BUILD_TESTS=ON -DTOVEL_BUILD_BENCHMARKS=ON
cmake --build build -j"$(nproc)"
