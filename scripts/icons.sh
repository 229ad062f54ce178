#!/usr/bin/env bash
# Makes the installed icons and the window's icon from the one artwork, data/icons/brelvane.svg:
# PNGs with an alpha channel at the sizes menus, panels and software centres ask for, and
# display/icon_pixels.inc, the 48-pixel one's RGBA bytes that the library gives SDL_WM_SetIcon, so
# that the program needs no image loader; and data/windows/brelvane.ico, the Windows executable's
# icon. The build uses the files this writes, never this script; run it after a change to the SVG
# and commit what it wrote.
#
# Usage: scripts/icons.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
svg="$root/data/icons/brelvane.svg"
windowSize=48

"$root/scripts/deps.sh" test librsvg2-bin
for size in 16 24 32 48 128 256; do
    # rsvg-convert writes 8-bit RGBA and no time stamp, so an unchanged SVG gives unchanged files.
    rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$svg" -o "$root/data/icons/brelvane-$size.png"
done

png="$root/data/icons/brelvane-$windowSize.png"
{
    echo "// Made by scripts/icons.sh from data/icons/brelvane.svg: do not edit. The window's icon, $windowSize by"
    echo "// $windowSize pixels of four bytes each, red, green, blue and alpha, row by row from the top."
    echo "static const int iconSide = $windowSize;"
    echo "static const unsigned char iconPixels[] = {"
    convert "$png" -depth 8 RGBA:- | od -An -v -tu1 | awk '{ line = "   "; for (i = 1; i <= NF; ++i) line = line " " $i ","; print line }'
    echo "};"
} >"$root/display/icon_pixels.inc"
# The .ico holds the sizes Explorer, the Start menu and the taskbar pick from at every scaling, 64
# among them, which nothing else installs and so is drawn here alone. Each is a 32-bit image with
# its alpha, and ImageMagick stores the 256-pixel one as a PNG, as Windows expects it of that size;
# the PNG has no time stamp, so an unchanged SVG gives an unchanged file.
icoSizes=(16 24 32 48 64 128 256)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
images=()
for size in "${icoSizes[@]}"; do
    image="$root/data/icons/brelvane-$size.png"
    if ! [ -e "$image" ]; then
        image="$work/brelvane-$size.png"
        rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$svg" -o "$image"
    fi
    images+=("$image")
done
ico="$root/data/windows/brelvane.ico"
convert "${images[@]}" "$ico"
# A size missing would leave Windows scaling another one, and a 256-pixel bitmap instead of the PNG
# would be 256 KiB of the executable's size.
listed="$(identify -format '%m %wx%h\n' "$ico")"
wanted="$(for size in "${icoSizes[@]}"; do [ "$size" = 256 ] && printf 'PNG ' || printf 'ICO '; echo "${size}x$size"; done)"
if [ "$listed" != "$wanted" ]; then
    echo "brelvane: data/windows/brelvane.ico holds ${listed//$'\n'/, } instead of ${wanted//$'\n'/, }" >&2
    exit 1
fi
echo "Wrote data/icons/brelvane-{16,24,32,48,128,256}.png, display/icon_pixels.inc and data/windows/brelvane.ico"
