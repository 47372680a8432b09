#!/usr/bin/env bash
# Installs what is missing, builds, and runs tovel-bridge (with its rackmond beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec build/bin/tovel-bridge "$@"
