#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run Sonvara Orvel; any
# package names given as arguments are installed with them.
set -euo pipefail

packages=(
    build-essential cmake pkg-config clang libclang-rt-14-dev
    juce-modules-source
    libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
    libasound2-dev libjack-jackd2-dev libfreetype-dev libfontconfig1-dev libcurl4-openssl-dev
    libx11-dev libxtst-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev libgl-dev
    libgtest-dev googletest libbenchmark-dev
    xvfb xauth fonts-dejavu-core
    x11-utils # xwininfo and xprop: the stand-alone start test finds its window
    lv2-dev lilv-utils liblilv-dev sordi
    zenity # the desktop's file dialog, which JUCE starts on Linux (tested under Xvfb)
)

# Callers may name more packages (the speed table's peer plug-ins, for one).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
