#!/usr/bin/env bash
# Installs the Debian packages the project needs: with --programs only what building and running
# tovel-bridge and rackmond takes (scripts/run.sh), otherwise also what the tests, benchmarks and
# fuzz targets need (scripts/test.sh).
# Idempotent: does nothing when everything is already present.
#   install-deps.sh [--programs]
set -euo pipefail

PROGRAMS=(
  build-essential cmake pkg-config git
  juce-modules-source libasound2-dev libjack-jackd2-dev
  libfreetype-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev
  libxcursor-dev libxcomposite-dev libxrender-dev libgl-dev
  libflac-dev libvorbis-dev libogg-dev libmpg123-dev libpng-dev libjpeg-dev zlib1g-dev
  libgtk-3-dev libwebsocketpp-dev nlohmann-json3-dev libssl-dev libfftw3-dev libicu-dev
  libimgui-dev libglfw3-dev libayatana-appindicator3-dev fonts-dejavu-core libdbus-1-dev
  zenity xdg-utils desktop-file-utils
)
CHECKS=(
  jackd2
  libgtest-dev libgmock-dev lame sox
  clang libclang-rt-14-dev llvm
  xvfb xauth x11-utils libxdamage-dev dbus-daemon iproute2 util-linux procps
  chromium
  libsndfile1-dev
)

case "${1:-}" in
  --programs) PACKAGES=("${PROGRAMS[@]}") ;;
  "") PACKAGES=("${PROGRAMS[@]}" "${CHECKS[@]}") ;;
  *) echo "usage: $0 [--programs]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
