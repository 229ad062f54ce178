#!/usr/bin/env bash
# Takes the README's screenshot of the start view: starts the built viewer in its own Xvfb, waits for
# its first report in Brelvane.log and captures the window. The icons come from their own artwork,
# by scripts/icons.sh.
#
# Usage: scripts/screenshot.sh [build-dir]   (default: build; the viewer is built there if needed)
# Writes docs/screenshot.png.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "${1:-$root/build}")"

"$root/scripts/deps.sh" test
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target brelvane -j "$(nproc)" >/dev/null

session_tag=brelvane
. "$root/scripts/viewer-session.sh"
session_begin brelvane-screenshot
work="$session_dir"

# A display of our own, so that nothing else on the screen can cover the window.
start_xvfb "$work"
export DISPLAY="$xvfb_display"
start_viewer "$work" "$DISPLAY" "$build/brelvane"
# The first report is written once the whole start view is computed.
await_reports "$work/Brelvane.log" 1 60 "$viewer_pid"
# Not in a command substitution: only this shell can tell whether its viewer still runs.
find_window "$DISPLAY" "$viewer_pid" >/dev/null
window="$session_window"

# The last rows reach the screen with the next notification after the report; capture until two
# pictures in a row agree, so that the one kept is the finished image.
previous=""
for attempt in $(seq 50); do
    session_x import -window "$window" "$work/shot-$attempt.png"
    if [ -n "$previous" ] && [ "$(compare -metric AE "$previous" "$work/shot-$attempt.png" null: 2>&1)" = 0 ]; then
        break
    fi
    previous="$work/shot-$attempt.png"
    sleep 0.2
done
shot="$work/shot-$attempt.png"
[ "$(identify -format '%wx%h' "$shot")" = 1024x768 ] || { echo "brelvane: the capture is not 1024x768" >&2; exit 1; }

mkdir -p "$root/docs"
# -strip: no capture date inside, so that an unchanged picture gives an unchanged file.
convert "$shot" -strip "$root/docs/screenshot.png"
report_last "$work/Brelvane.log" | sed 's/^/    /'
echo "Wrote docs/screenshot.png"
