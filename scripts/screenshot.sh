#!/usr/bin/env bash
# Takes the README's screenshot of the start view and makes the desktop icons from it: starts the
# built viewer in its own Xvfb, waits for its first report in Brelvane.log, captures the window and
# crops a square around the set for the icons.
#
# Usage: scripts/screenshot.sh [build-dir]   (default: build; the viewer is built there if needed)
# Writes docs/screenshot.png and data/icons/brelvane-{48,128,256}.png.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "${1:-$root/build}")"

"$root/scripts/deps.sh" test
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target brelvane -j "$(nproc)" >/dev/null

work="$(mktemp -d /tmp/brelvane-screenshot-XXXXXX)"
pids=()
cleanup() {
    # The viewer before its X server, so that it does not lose its display while still running.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, so that nothing else on the screen can cover the window. Xvfb picks a free
# number itself and writes it to the given descriptor once it is ready.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "brelvane: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

# The user's SDL choices would change what is captured; this picture is of the ordinary X11 window.
unset SDL_VIDEODRIVER
(cd "$work" && exec "$build/brelvane") &
pids+=($!)

# The first report's last line is written once the whole start view is computed.
for _ in $(seq 600); do
    grep -q 'Fractal pixels:' "$work/Brelvane.log" 2>/dev/null && break
    kill -0 "${pids[1]}" 2>/dev/null || { echo "brelvane: the viewer ended before its first report" >&2; exit 1; }
    sleep 0.1
done
grep -q 'Fractal pixels:' "$work/Brelvane.log" || { echo "brelvane: no report after a minute" >&2; exit 1; }
window="$(xdotool search --sync --name '^Brelvane with Kestova' | head -n 1)"

# The last rows reach the screen with the next notification after the report; capture until two
# pictures in a row agree, so that the one kept is the finished image.
previous=""
for attempt in $(seq 50); do
    import -window "$window" "$work/shot-$attempt.png"
    if [ -n "$previous" ] && [ "$(compare -metric AE "$previous" "$work/shot-$attempt.png" null: 2>&1)" = 0 ]; then
        break
    fi
    previous="$work/shot-$attempt.png"
    sleep 0.2
done
shot="$work/shot-$attempt.png"
[ "$(identify -format '%wx%h' "$shot")" = 1024x768 ] || { echo "brelvane: the capture is not 1024x768" >&2; exit 1; }

mkdir -p "$root/docs" "$root/data/icons"
# -strip: no capture date inside, so that an unchanged picture gives an unchanged file.
convert "$shot" -strip "$root/docs/screenshot.png"
# The set spans columns 64..846, a little wider than the window is high: the square is centred on it,
# and only the last few pixels of the filament's tip and of the outermost bulbs fall outside.
for size in 48 128 256; do
    convert "$shot" -crop 768x768+71+0 +repage -filter Lanczos -resize "${size}x${size}" -strip \
        "$root/data/icons/brelvane-$size.png"
done
tail -n 3 "$work/Brelvane.log" | sed 's/^/    /'
echo "Wrote docs/screenshot.png and data/icons/brelvane-{48,128,256}.png"
