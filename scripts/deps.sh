#!/usr/bin/env bash
# Installs the Debian packages a build needs, and with "test" those the tests need too, when any is missing.
set -euo pipefail

packages=(g++ make cmake pkg-config libsdl1.2-compat-dev)
if [ "${1:-}" = test ]; then
    packages+=(libgtest-dev libbenchmark-dev xvfb xdotool imagemagick libx11-dev)
    packages+=(clang-format desktop-file-utils appstream man-db)
    packages+=(dpkg-dev lintian file)
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "brelvane: not a Debian or Ubuntu system; install these packages (or their equivalents) yourself: ${packages[*]}" >&2
    exit 0
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    echo "brelvane: these packages are missing; as root, run: apt-get install ${missing[*]}" >&2
    exit 1
fi

echo "Installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
# Older releases have no sdl12-compat; their classic SDL 1.2 serves the same interface.
if ! apt-cache show libsdl1.2-compat-dev >/dev/null 2>&1; then
    missing=("${missing[@]/libsdl1.2-compat-dev/libsdl1.2-dev}")
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
