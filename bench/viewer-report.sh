#!/usr/bin/env bash
# Times the real viewer in a real X server, as a user runs it: starts build/brelvane (or each program
# given) in Xvfb and renders the start view at 1000 iterations with each renderer in turn (Down for
# "Mandelbrot", Up for "Mandelbrot-OpenMP"), taking the times from its reports. The phases:
#
#   idle     one viewer on an otherwise quiet machine;
#   loaded   one viewer beside one CPU-bound process per core, which the script starts and ends;
#   pinned   one viewer beside one CPU-bound process bound to the first allowed core, where a bound
#            runtime would keep the viewer's main thread;
#   two      two viewers, each on an X server of its own, rendering at the same time;
#   bound    one viewer with the user's own binding, OMP_PROC_BIND=close, and no waiting chosen;
#   quota2   one viewer in a cgroup allowed 2 CPUs' time (what docker --cpus=2 does);
#   quota1   the same with 1 CPU.
#
# For each phase it prints the median, fastest and slowest time of each renderer and the ratio of
# the medians, OpenMP over serial, then the viewer's peak resident memory; at the end, the ratios of
# every program side by side. The quota phases need a cgroup the script may create (as root: cgroup
# v2 with the cpu controller enabled, v1's cpu controller, or systemd-run); without one they are
# left out, with a line saying so.
#
#   bench/viewer-report.sh [path/to/brelvane ...] [renders per renderer and phase, default 5]
#   bench/viewer-report.sh build/brelvane build-clang/brelvane   # g++'s libgomp and clang's libomp
#   BRELVANE_REPORT_PHASES="idle loaded" bench/viewer-report.sh  # only those phases
#
# OpenMP variables set for the script reach the viewers as a user's own settings would.
#
# Pin it to fewer cores with taskset: the load then takes one process per allowed core, and the
# viewers' OpenMP teams shrink to the same count.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# X servers, the viewers' windows and the reader of their reports.
session_tag=viewer-report
. "$root/scripts/viewer-session.sh"
binaries=()
renders=5
for argument in "$@"; do
    if [[ "$argument" =~ ^[0-9]+$ ]]; then renders="$argument"; else binaries+=("$(realpath "$argument")"); fi
done
[ ${#binaries[@]} -gt 0 ] || binaries=("$root/build/brelvane")
for tool in Xvfb xdotool timeout; do
    command -v "$tool" >/dev/null || session_fail "$tool is missing (scripts/deps.sh test installs it)"
done

# The slowest render waited for; a collapsed parallel render once took 40 s under load.
reportTimeout=180

session_begin viewer-report
work="$session_dir"
servers=() viewers=()

# ---------------------------------------------------------------------------------------------
# X servers

# Starts an X server of its own for viewer $1; sets displays[$1] and servers[$1].
displays=()
start_server()
{
    mkdir -p "$work/viewer$1"
    start_xvfb "$work/viewer$1"
    servers[$1]=$xvfb_pid
    displays[$1]=$xvfb_display
}

# ---------------------------------------------------------------------------------------------
# Viewers

# Starts viewer $1 of program $2 on an X server of its own, in a directory of its own, with the
# environment's settings plus any NAME=value that follow, and, should the variable `launcher` name a
# command, through it (e.g. into a cgroup); sets windows[$1] and viewers[$1].
windows=()
start_viewer()
{
    local n="$1" program="$2"
    shift 2
    start_server "$n"
    (cd "$work/viewer$n" && unset SDL_VIDEODRIVER && exec env DISPLAY="${displays[n]}" "$@" "${launcher[@]}" "$program") \
        2>"$work/viewer$n/stderr" &
    viewers[n]=$!
    session_track "${viewers[n]}"
    windows[n]="$(find_window "${displays[n]}")" || { cat "$work/viewer$n/stderr" >&2; exit 1; }
    # Where the OpenMP runtime keeps the main thread, and SDL's helper thread with it.
    echo "viewer $n: main thread on CPUs $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/${viewers[n]}/status")"
}

# Quits viewer $1 and ends its X server.
stop_viewer()
{
    # Escape quits at once, so the key's release may find the window gone: that is no error.
    key "$1" Escape 2>/dev/null || true
    wait "${viewers[$1]}" || true
    viewers[$1]=""
    kill "${servers[$1]}" 2>/dev/null || true
    wait "${servers[$1]}" 2>/dev/null || true
    servers[$1]=""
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

# How many whole reports viewer $1's log holds.
reports()
{
    report_count "$work/viewer$1/Brelvane.log"
}

# Waits until viewer $1's log holds $2 reports.
await()
{
    await_reports "$work/viewer$1/Brelvane.log" "$2" "$reportTimeout" "${viewers[$1]}"
}

# Adds the times of viewer $2's reports after its first $3 to phase $1's list for each renderer.
collect()
{
    local name
    report_fields "$work/viewer$2/Brelvane.log" | tail -n "+$(($3 + 1))" >"$work/reports"
    for name in "${renderers[@]}"; do
        awk -F '\t' -v name="$name" '$1 == name { print $3 }' "$work/reports" >>"$work/$1.$name"
    done
}

# The median of a list of times, one a line.
median()
{
    sort -n "$1" | awk '{ t[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# Prints phase $1's times and ratio, and keeps the ratio for the closing table.
summarise()
{
    local name ratio
    for name in "${renderers[@]}"; do
        printf '%-7s %-18s median %5.2f s  fastest %5.2f s  slowest %5.2f s\n' "$1" "$name" "$(median "$work/$1.$name")" \
            "$(sort -n "$work/$1.$name" | head -n 1)" "$(sort -n "$work/$1.$name" | tail -n 1)"
    done
    ratio="$(awk -v s="$(median "$work/$1.Mandelbrot")" -v p="$(median "$work/$1.Mandelbrot-OpenMP")" 'BEGIN {
        if (s > 0) printf "%.2f", p / s; else printf "-" }')"
    printf '%-7s OpenMP / serial: %s\n' "$1" "$ratio"
    echo "$ratio" >"$work/$1.ratio"
}

# ---------------------------------------------------------------------------------------------
# The phases

# Renders on the viewers given after phase $1's name, after the first render of each, and sums up.
measure()
{
    local phase="$1" n
    shift
    declare -A before=()
    for n in "$@"; do
        await "$n" 1  # the first render, the start view with "Mandelbrot-OpenMP": not counted, the program is still warming up
        before[$n]=$(reports "$n")
    done
    render_pairs "$@"
    for n in "$@"; do collect "$phase" "$n" "${before[$n]}"; done
    summarise "$phase"
}

phases=(idle loaded pinned two bound quota2 quota1)
# BRELVANE_REPORT_PHASES="idle loaded" runs those alone.
read -r -a chosen <<<"${BRELVANE_REPORT_PHASES:-${phases[*]}}"
wanted()
{
    [[ " ${chosen[*]} " == *" $1 "* ]]
}

# Every phase with program $1; the ratios, one a phase, go to $work/ratios.$2.
run_phases()
{
    local program="$1" index="$2" cpu cpus n phase
    rm -f "$work"/*.Mandelbrot* "$work"/*.ratio
    cpus="$(nproc)"
    echo "$program: start view at 1000 iterations, $renders renders per renderer and phase, on $cpus cores"
    echo "OpenMP settings from the environment: $(env | grep -E '^(OMP|GOMP|KMP)_' | tr '\n' ' ')"

    if wanted idle || wanted loaded || wanted pinned || wanted two; then
        start_viewer 1 "$program"
        if wanted idle; then measure idle 1; fi
        if wanted loaded; then
            for _ in $(seq "$cpus"); do start_loader; done
            measure loaded 1
            stop_loaders
        fi
        if wanted pinned; then
            start_loader taskset -c "$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')"
            measure pinned 1
            stop_loaders
        fi
        if wanted two; then
            start_viewer 2 "$program"
            measure two 1 2
            stop_viewer 2
        fi
        grep VmHWM "/proc/${viewers[1]}/status"
        stop_viewer 1
    fi

    if wanted bound; then
        start_viewer 3 "$program" OMP_PROC_BIND=close
        measure bound 3
        stop_viewer 3
    fi

    for cpu in 2 1; do
        wanted "quota$cpu" || continue
        quota_launcher "$cpu"
        if [ ${#launcher[@]} -eq 0 ]; then
            echo "quota$cpu  left out: no cgroup with a CPU quota can be made here"
            continue
        fi
        n=$((6 - cpu))  # viewers 4 and 5: each phase's log starts empty
        start_viewer "$n" "$program"
        launcher=()
        measure "quota$cpu" "$n"
        stop_viewer "$n"
    done
    grep -h '^brelvane:' "$work"/viewer*/stderr 2>/dev/null | sort -u || true
    for phase in "${phases[@]}"; do cat "$work/$phase.ratio" 2>/dev/null || echo "-"; done >"$work/ratios.$index"
    rm -rf "$work"/viewer*
    echo
}

index=0
for binary in "${binaries[@]}"; do
    run_phases "$binary" "$index"
    index=$((index + 1))
done

echo "OpenMP / serial, the medians' ratio, on $(nproc) cores:"
printf '%-8s' phase
for binary in "${binaries[@]}"; do printf ' %-24s' "${binary#"$root"/}"; done
echo
row=1
for phase in "${phases[@]}"; do
    printf '%-8s' "$phase"
    for index in $(seq 0 $((${#binaries[@]} - 1))); do printf ' %-24s' "$(sed -n "${row}p" "$work/ratios.$index")"; done
    echo
    row=$((row + 1))
done
