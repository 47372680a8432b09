#!/usr/bin/env bash
# Installs what is missing, builds, installs the build into ~/.local/opt/tovel-bridge and runs
# that installed copy (tovel-bridge with its rackmond beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/install.sh
exec "$HOME/.local/opt/tovel-bridge/tovel-bridge" "$@"
