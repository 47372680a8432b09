#!/usr/bin/env bash
# Installs the built tovel-bridge and rackmond side by side into ~/.local/opt/tovel-bridge, or
# with --system into /opt/tovel-bridge, and registers the link handler.
#   install.sh [--system] [--from <folder with tovel-bridge and rackmond>]   (default: build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."

from=build/bin
dest="${HOME:?HOME is not set}/.local/opt/tovel-bridge"
while [ $# -gt 0 ]; do
  case "$1" in
    --system) dest=/opt/tovel-bridge ;;
    --from) from="${2:?--from needs a folder}"; shift ;;
    *) echo "install.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

for program in tovel-bridge rackmond; do
  if [ ! -x "$from/$program" ]; then
    echo "install.sh: $from/$program is missing; build first (bash scripts/build.sh)" >&2
    exit 1
  fi
done

mkdir -p "$dest"
chmod 0755 "$dest"
for program in tovel-bridge rackmond; do
  # A new file renamed over the old one: a running copy keeps its own file until it ends.
  install -m 0755 "$from/$program" "$dest/.$program.new"
  mv -f "$dest/.$program.new" "$dest/$program"
done

if [ -f scripts/install-desktop-entry.sh ]; then
  bash scripts/install-desktop-entry.sh "$dest"
fi
echo "installed Tovel Bridge in $dest"
