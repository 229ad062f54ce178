#!/usr/bin/env bash
# Installs the Debian packages a build needs, and with "test" those the tests need too, when any is
# missing. More package names may follow, e.g. CI's own tools: scripts/deps.sh test clang.
# An entry "a|b" is satisfied by either package; when neither is there, the first one the release
# has is installed. With --list first, it installs nothing and prints the packages a fresh Debian 12 or
# later root needs, one a line, e.g. for mmdebstrap: scripts/deps.sh --list test.
set -euo pipefail

list=
if [ "${1:-}" = --list ]; then
    list=1
    shift
fi

# SDL 1.2: sdl12-compat where the release has it (Debian 12 and later), else the classic library,
# which serves the same interface. A classic one already installed is kept: sdl12-compat would
# replace it.
packages=(g++ make cmake pkg-config 'libsdl1.2-compat-dev|libsdl1.2-dev')
if [ "${1:-}" = test ]; then
    shift
    packages+=(libgtest-dev libbenchmark-dev)
    # xvfb-run needs xauth, which xvfb only recommends.
    packages+=(xvfb xauth xdotool x11-utils imagemagick libx11-dev)
    # A test makes the viewer's folder read-only for root with mount, in a mount namespace of its own.
    packages+=(mount)
    packages+=(desktop-file-utils appstream man-db mandoc)
    packages+=(dpkg-dev lintian file)
fi
packages+=("$@")

if [ -n "$list" ]; then
    printf '%s\n' "${packages[@]%%|*}"
    exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "brelvane: not a Debian or Ubuntu system; install these packages (or their equivalents) yourself: ${packages[*]}" >&2
    exit 0
fi

# Tells whether a package is installed.
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for entry in "${packages[@]}"; do
    IFS='|' read -r -a choices <<<"$entry"
    found=
    for package in "${choices[@]}"; do
        if installed "$package"; then
            found=1
            break
        fi
    done
    [ -n "$found" ] || missing+=("$entry")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Picks for each missing entry the first of its choices that the package lists know.
pick_packages() {
    wanted=()
    for entry in "${missing[@]}"; do
        IFS='|' read -r -a choices <<<"$entry"
        pick="${choices[0]}"
        for package in "${choices[@]}"; do
            if apt-cache show "$package" >/dev/null 2>&1; then
                pick="$package"
                break
            fi
        done
        wanted+=("$pick")
    done
}

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    pick_packages
    echo "brelvane: these packages are missing; as root, run: apt-get install ${wanted[*]}" >&2
    exit 1
fi

"${sudo[@]}" apt-get update -qq
# Only the fresh lists tell for certain which of the choices this release has.
pick_packages
echo "Installing ${wanted[*]}"
# Nothing installed is removed to make room: apt-get stops instead, and says what is in the way.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-remove "${wanted[@]}"
