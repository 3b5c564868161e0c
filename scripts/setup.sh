#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages only. Idempotent: when
# everything is present it returns at once.
set -euo pipefail

packages=(
    cmake g++ make
    googletest libgtest-dev
    g++-mingw-w64-i686 binutils-mingw-w64-i686
    wine wine32:i386 wine64 fonts-wine
    xvfb xauth x11-utils xdotool imagemagick
    python3 python3-pefile
    clang libclang-rt-14-dev clang-format
    openssl osslsigncode fakeroot
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
        "${missing[@]}" >/dev/null
fi
