#!/usr/bin/env bash
# Times the real viewer in a real X server, as a user runs it: starts build/brelvane (or the program
# given) in Xvfb and renders the start view at 1000 iterations with each renderer in turn (Down for
# "Mandelbrot", Up for "Mandelbrot-OpenMP"), taking the times from its reports. Three phases:
#
#   idle     one viewer on an otherwise quiet machine;
#   loaded   one viewer beside one CPU-bound process per core, which the script starts and ends;
#   two      two viewers, each on an X server of its own, rendering at the same time.
#
# For each phase it prints the median, fastest and slowest time of each renderer and the ratio of
# the medians, OpenMP over serial, then the viewer's peak resident memory.
#
#   bench/viewer-report.sh [path/to/brelvane] [renders per renderer and phase, default 5]
#
# Pin it to fewer cores with taskset: the load then takes one process per allowed core, and the
# viewers' OpenMP teams shrink to the same count.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "${1:-$root/build/brelvane}")"
renders="${2:-5}"
for tool in Xvfb xdotool timeout; do
    command -v "$tool" >/dev/null || { echo "viewer-report: $tool is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
done

# A load process ends on its own after this long even if this script is killed before it can end it.
loadLifetime=600
# The slowest render waited for; a collapsed parallel render once took 40 s under load.
reportTimeout=180

work="$(mktemp -d)"
servers=() viewers=() loaders=()
cleanup()
{
    local pid
    for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
    # The viewers before their X servers, so that none loses its display while still running.
    for pid in "${viewers[@]}" "${servers[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------------------------
# Viewers

# Starts an X server and a viewer in a directory of its own; sets displays[n] and windows[n].
displays=() windows=()
start_viewer()
{
    local n="$1" dir="$work/viewer$1"
    mkdir -p "$dir"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    servers+=($!)
    for _ in $(seq 200); do [ -s "$dir/display" ] && break; sleep 0.05; done
    [ -s "$dir/display" ] || { echo "viewer-report: Xvfb did not start" >&2; exit 1; }
    displays[n]=":$(head -n 1 "$dir/display")"
    (cd "$dir" && unset SDL_VIDEODRIVER && DISPLAY="${displays[n]}" exec "$binary") &
    viewers+=($!)
    windows[n]="$(DISPLAY="${displays[n]}" timeout 60 xdotool search --sync --name '^Brelvane with Kestova' | head -n 1)"
    [ -n "${windows[n]}" ] || { echo "viewer-report: viewer $n opened no window" >&2; exit 1; }
}

reports()
{
    local count
    count="$(grep -c 'calculated in' "$work/viewer$1/Brelvane.log" 2>/dev/null || true)"
    echo "${count:-0}"
}

# Waits until viewer $1's log holds $2 reports.
await()
{
    local waited=0
    until [ "$(reports "$1")" -ge "$2" ]; do
        sleep 0.05
        waited=$((waited + 1))
        [ "$waited" -lt $((reportTimeout * 20)) ] || { echo "viewer-report: no report number $2 from viewer $1" >&2; exit 1; }
    done
}

key()
{
    DISPLAY="${displays[$1]}" xdotool key --window "${windows[$1]}" "$2"
}

# Renders the start view `renders` times with each renderer on the given viewers, at the same time
# on all of them, alternating serial and OpenMP so that both meet the same conditions.
render_pairs()
{
    local n targets=()
    for _ in $(seq "$renders"); do
        for name in Down Up; do
            for n in "$@"; do
                targets[n]=$(($(reports "$n") + 1))
                key "$n" "$name"
            done
            for n in "$@"; do await "$n" "${targets[n]}"; done
        done
    done
}

# ---------------------------------------------------------------------------------------------
# Reading the reports

renderers=(Mandelbrot Mandelbrot-OpenMP)

# Adds the times of viewer $2's reports after its first $3 to phase $1's list for each renderer.
collect()
{
    local name
    grep -o "Fractal '[^']*' with '[^']*' colormap calculated in [0-9.]* seconds" "$work/viewer$2/Brelvane.log" |
        tail -n "+$(($3 + 1))" >"$work/reports"
    for name in "${renderers[@]}"; do
        grep "^Fractal '$name' " "$work/reports" | grep -o '[0-9.]* seconds' | cut -d' ' -f1 >>"$work/$1.$name"
    done
}

# The median of a list of times, one a line.
median()
{
    sort -n "$1" | awk '{ t[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

summarise()
{
    local name
    for name in "${renderers[@]}"; do
        printf '%-7s %-18s median %5.2f s  fastest %5.2f s  slowest %5.2f s\n' "$1" "$name" "$(median "$work/$1.$name")" \
            "$(sort -n "$work/$1.$name" | head -n 1)" "$(sort -n "$work/$1.$name" | tail -n 1)"
    done
    awk -v s="$(median "$work/$1.Mandelbrot")" -v p="$(median "$work/$1.Mandelbrot-OpenMP")" -v phase="$1" 'BEGIN {
        if (s > 0) printf "%-7s OpenMP / serial: %.2f\n", phase, p / s; else printf "%-7s serial under 0.01 s\n", phase }'
}

# ---------------------------------------------------------------------------------------------
# The phases

cores="$(nproc)"
echo "Start view at 1000 iterations, $renders renders per renderer and phase, on $cores cores"
echo "OpenMP settings from the environment: $(env | grep -E '^(OMP|GOMP|KMP)_' | tr '\n' ' ')"

start_viewer 1
await 1 1  # the first render, the start view with "Mandelbrot-OpenMP": not counted, the program is still warming up
before=$(reports 1)
render_pairs 1
collect idle 1 "$before"
summarise idle

for _ in $(seq "$cores"); do
    timeout "$loadLifetime" sh -c 'while :; do :; done' &
    loaders+=($!)
done
before=$(reports 1)
render_pairs 1
for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
loaders=()
collect loaded 1 "$before"
summarise loaded

start_viewer 2
await 2 1
before=$(reports 1)
render_pairs 1 2
collect two 1 "$before"
collect two 2 1
summarise two

grep VmHWM "/proc/${viewers[0]}/status"
# Escape quits at once, so the key's release may find the window gone: that is no error.
for n in 1 2; do key "$n" Escape 2>/dev/null || true; done
for pid in "${viewers[@]}"; do wait "$pid" || true; done
viewers=()
