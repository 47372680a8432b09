#!/usr/bin/env bash
# Makes the tovel-bridge in an install folder this user's handler of tovelsession: links: writes
# $XDG_DATA_HOME/applications/tovel-bridge.desktop (default ~/.local/share/applications) and,
# when xdg-mime is there, makes it the default for x-scheme-handler/tovelsession.
#   install-desktop-entry.sh <install folder>
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 <install folder>" >&2
  exit 2
fi
if [ ! -x "$1/tovel-bridge" ]; then
  echo "$0: no tovel-bridge program in $1" >&2
  exit 1
fi
folder=$(cd -- "$1" && pwd -P)
program="$folder/tovel-bridge"
# A line break or other control character cannot be written into one Exec line.
if [[ "$program" =~ [[:cntrl:]] ]]; then
  echo "$0: the install folder's path holds a control character: $1" >&2
  exit 1
fi

if [ -z "${XDG_DATA_HOME:-}" ]; then
  if [ -z "${HOME:-}" ]; then
    echo "$0: neither XDG_DATA_HOME nor HOME is set" >&2
    exit 1
  fi
  XDG_DATA_HOME="$HOME/.local/share"
fi
applications="$XDG_DATA_HOME/applications"
entry="$applications/tovel-bridge.desktop"

# The Exec key's rules: a path with a reserved character is quoted, with ", `, $ and \ escaped
# inside the quotes; % is doubled everywhere; then every \ is doubled again for the file's
# string escapes.
exec_path="$program"
reserved=$'[[:space:]"\'\\><~|&;$*?#()`]'
if [[ $exec_path =~ $reserved ]]; then
  exec_path=$(printf '%s' "$exec_path" | sed -e 's/[\\"`$]/\\&/g')
  exec_path="\"$exec_path\""
fi
exec_path=${exec_path//%/%%}
exec_path=${exec_path//\\/\\\\}

mkdir -p -- "$applications"
temporary=$(mktemp "$applications/.tovel-bridge.desktop.XXXXXX")
trap 'rm -f -- "$temporary"' EXIT
cat >"$temporary" <<EOF
[Desktop Entry]
Type=Application
Version=1.4
Name=Tovel Bridge
Comment=Connects the Tovel Session studio to this computer's audio devices and plug-ins
Exec=$exec_path %u
Terminal=false
Categories=AudioVideo;Audio;
MimeType=x-scheme-handler/tovelsession;
EOF
chmod 644 "$temporary"
mv -f -- "$temporary" "$entry"
trap - EXIT

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tovel-bridge.desktop x-scheme-handler/tovelsession
fi
echo "$entry"
