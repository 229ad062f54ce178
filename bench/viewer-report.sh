#!/usr/bin/env bash
# Times the real viewer in a real X server: starts build/brelvane (or the program given) in Xvfb,
# renders the start view at 1000 iterations a few times with each renderer (Space resets the view,
# Down and Up switch renderer), and prints the times its reports give and its peak resident memory.
#
#   bench/viewer-report.sh [path/to/brelvane] [renders per renderer, default 5]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "${1:-$root/build/brelvane}")"
renders="${2:-5}"
for tool in Xvfb xdotool; do
    command -v "$tool" >/dev/null || { echo "viewer-report: $tool is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
done

dir="$(mktemp -d)"
xvfb="" viewer=""
cleanup()
{
    [ -n "$viewer" ] && kill "$viewer" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

# A free display number: the first without a socket.
number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
export DISPLAY=":$number"
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done

(cd "$dir" && exec "$binary") &
viewer=$!

reports()
{
    local n
    n="$(grep -c 'calculated in' "$dir/Brelvane.log" 2>/dev/null || true)"
    echo "${n:-0}"
}
# Waits until the log holds $1 reports; the window takes the keys only once it is mapped.
await()
{
    for _ in $(seq 600); do [ "$(reports)" -ge "$1" ] && return 0; sleep 0.05; done
    echo "viewer-report: no report number $1 after 30 s" >&2
    exit 1
}
key()
{
    local window
    window="$(xdotool search --sync --name 'Brelvane with Kestova' | head -1)"
    xdotool key --window "$window" "$1"
}

await 1  # the first render: the start view with "Mandelbrot-OpenMP"
count=1
for _ in $(seq "$((renders - 1))"); do key space && count=$((count + 1)) && await "$count"; done
key Down && count=$((count + 1)) && await "$count"  # "Mandelbrot", the serial renderer
for _ in $(seq "$((renders - 1))"); do key space && count=$((count + 1)) && await "$count"; done

echo "Start view at 1000 iterations, as the reports time it, on $(nproc) cores:"
grep -o "Fractal '[^']*' with '[^']*' colormap calculated in [0-9.]* seconds" "$dir/Brelvane.log"
grep VmHWM "/proc/$viewer/status"

# Escape quits; the viewer must be gone before its X server goes.
key Escape
wait "$viewer" || true
viewer=""
