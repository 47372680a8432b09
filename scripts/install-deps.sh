#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent: does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  juce-modules-source libasound2-dev libjack-jackd2-dev jackd2
  libfreetype-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev
  libxcursor-dev libxcomposite-dev libxrender-dev libgl-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.0-dev
  libwebsocketpp-dev libboost-dev nlohmann-json3-dev libssl-dev libfftw3-dev libicu-dev
  libimgui-dev libglfw3-dev libayatana-appindicator3-dev fonts-dejavu-core
  libgtest-dev libgmock-dev lame sox
  clang libclang-rt-14-dev llvm
  xvfb xauth x11-utils zenity xdg-utils desktop-file-utils dbus-daemon iproute2 util-linux procps
  chromium
  libsndfile1-dev
)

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
