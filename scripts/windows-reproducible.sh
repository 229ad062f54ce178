#!/usr/bin/env bash
# Checks that the Windows build is reproducible: two clones of this checkout's commit, at different
# paths, each with libraries of its own built from source (a cache of its own), built and packed by
# scripts/windows.sh --no-tests, must give the same bytes for the zip and the installer, for the
# program and its viewer as built, with their symbols, and for every program and DLL in the zip. Prints each file's sha256 from both, and fails on any
# difference. Takes a few minutes; CI's stage leaves it out for time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
commit="$(git -C "$root" rev-parse HEAD)"
scratch="$(mktemp -d /tmp/brelvane-reproducible-windows-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=scripts/windows.sh
. "$root/scripts/windows.sh"

for clone in "$scratch/a" "$scratch/elsewhere/deeper/b"; do
    git -c safe.directory='*' clone --quiet --no-checkout "$root" "$clone"
    git -C "$clone" checkout --quiet "$commit"
    echo "brelvane: building $commit in $clone"
    BRELVANE_CI_CACHE="$clone.cache" "$clone/scripts/windows.sh" --no-tests --fresh >"$clone.log" 2>&1 ||
        { tail -n 30 "$clone.log" >&2; exit 1; }
done

version="$(project_version "$scratch/a/build-windows")"
differ=0
# The build folder's program and viewer keep their symbols; the stage's are the zip's, stripped.
for file in "brelvane-$version-win64.zip" "brelvane-$version-setup.exe" brelvane.exe viewer.dll \
    $(cd "$scratch/a/build-windows" && ls stage/*.exe stage/*.dll); do
    a="$(sha256sum <"$scratch/a/build-windows/$file" | cut -d' ' -f1)"
    b="$(sha256sum <"$scratch/elsewhere/deeper/b/build-windows/$file" | cut -d' ' -f1)"
    printf '%-32s %s\n%-32s %s\n' "$file" "$a" "" "$b"
    [ "$a" = "$b" ] || { echo "brelvane: $file differs between the two builds" >&2; differ=1; }
done
[ "$differ" = 0 ] && echo "brelvane: both builds gave the same bytes"
exit "$differ"
