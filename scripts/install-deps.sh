#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the client needs.
# Quick when everything is already present: apt-get runs only for missing packages.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git python3
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries of the product
  libssl-dev openssl zlib1g-dev libdeflate-dev
  qt6-base-dev libgl-dev libxkbcommon-dev
  libplist-dev libsecret-1-dev libglib2.0-dev libpulse-dev libcups2-dev
  libcairo2-dev libfontconfig1-dev fonts-urw-base35
  libxcb1-dev libxcb-xfixes0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-randr0-dev
  # references for benchmarks
  libyuv-dev
  # test services
  xvfb xdotool openbox x11-utils x11-xserver-utils x11-apps
  cups cups-client cups-bsd pulseaudio pulseaudio-utils sox
  gnome-keyring dbus dbus-x11 libsecret-tools
  iproute2 iputils-ping procps util-linux stress-ng xclip desktop-file-utils shared-mime-info
  # stock RDP clients as peers of the RDP server
  freerdp2-x11 freerdp2-dev rdesktop
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
