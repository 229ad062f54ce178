#!/usr/bin/env bash
# The OpenMP renderer against the serial one, as the viewer itself reports it, in the conditions users
# meet: for each program and each CPU count, the start view rendered `renders` times with each
# renderer, alternated (Down for "Mandelbrot", Up for "Mandelbrot-OpenMP"), in Xvfb, and the ratio
# of the medians, OpenMP over serial. The phases:
#
#   idle    one viewer on an otherwise quiet set of CPUs;
#   heavy   the same at 5000 iterations (I pressed 40 times);
#   loaded  one viewer beside one busy process per CPU of the set;
#   two     two viewers, each on an X server of its own, rendering at the same time;
#   quota2  one viewer in a cgroup allowed 2 CPUs' time (what docker --cpus=2 does);
#   quota1  the same with 1 CPU;
#   nice    one viewer under nice -n 10 beside one busy process per CPU.
#
# The script, its X servers, viewers and busy processes run on the first N CPUs it may use, for each N
# given. The quota phases need a cgroup the script can make (as root: cgroup v2 with the cpu
# controller, v1's cpu controller, or systemd-run); where there is none they say so and are left out.
#
#   bench/openmp-phases.sh [-c "2 5 15"] [-r renders, default 4] [program ...]
#   bench/openmp-phases.sh build/brelvane build-clang/brelvane     # the default: g++'s and clang's builds
#   BRELVANE_PHASES="idle loaded" bench/openmp-phases.sh -c 5     # only those phases, on 5 CPUs
#
# OpenMP variables set for the script reach the viewers as a user's own settings would.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
session_tag=openmp-phases
. "$root/scripts/viewer-session.sh"

counts=(2 5 15) renders=4 programs=()
while [ $# -gt 0 ]; do
    case "$1" in
    -c) read -r -a counts <<<"$2" && shift 2 ;;
    -r) renders="$2" && shift 2 ;;
    *) programs+=("$(realpath "$1")") && shift ;;
    esac
done
[ ${#programs[@]} -gt 0 ] || programs=("$root/build/brelvane" "$root/build-clang/brelvane")
for tool in Xvfb xdotool taskset timeout; do
    command -v "$tool" >/dev/null || session_fail "$tool is missing (scripts/deps.sh test installs it)"
done
phases=(idle heavy loaded two quota2 quota1 nice)
read -r -a chosen <<<"${BRELVANE_PHASES:-${phases[*]}}"

# The CPUs this script may use, in order.
mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (cpu = $1; cpu <= ($2 == "" ? $1 : $2); cpu++) print cpu }')
ownCpus="$(taskset -pc $$ | sed 's/.*: //')"

session_begin openmp-phases
work="$session_dir"

# ---------------------------------------------------------------------------------------------
# Viewers, busy processes and quotas

displays=() windows=() viewers=() servers=()
# Starts viewer $1 of program $2 on an X server of its own, through the command that follows, if any.
start_one()
{
    local n="$1" program="$2"
    shift 2
    mkdir -p "$work/v$n"
    start_xvfb "$work/v$n"
    servers[n]=$xvfb_pid displays[n]=$xvfb_display
    (cd "$work/v$n" && unset SDL_VIDEODRIVER && DISPLAY="${displays[n]}" exec "$@" "$program") 2>"$work/v$n/stderr" &
    viewers[n]=$!
    session_track "${viewers[n]}"
    windows[n]="$(find_window "${displays[n]}")" || { cat "$work/v$n/stderr" >&2; exit 1; }
}

stop_one()
{
    DISPLAY="${displays[$1]}" xdotool key --window "${windows[$1]}" Escape 2>/dev/null || true
    wait "${viewers[$1]}" || true
    kill "${servers[$1]}" 2>/dev/null || true
    wait "${servers[$1]}" 2>/dev/null || true
    cat "$work/v$1/stderr" >&2
    rm -rf "${work:?}/v$1"
}

key()
{
    DISPLAY="${displays[$1]}" xdotool key --window "${windows[$1]}" "${@:2}"
}

log_of()
{
    echo "$work/v$1/Brelvane.log"
}

# One busy process per CPU of the set.
start_loaders()
{
    for _ in $(seq "$1"); do start_loader; done
}

# ---------------------------------------------------------------------------------------------
# Renders and their times

# Waits until viewer $1's log holds $2 reports.
await()
{
    await_reports "$(log_of "$1")" "$2" 600 "${viewers[$1]}"
}

# Renders `renders` times with each renderer on the viewers given, at the same time on all of them,
# alternating serial and OpenMP so that both meet the same conditions; the times go to $work/times.
render_pairs()
{
    local n targets=() before=()
    for n in "$@"; do before[n]=$(report_count "$(log_of "$n")"); done
    for _ in $(seq "$renders"); do
        for name in Down Up; do
            for n in "$@"; do
                targets[n]=$(($(report_count "$(log_of "$n")") + 1))
                key "$n" "$name"
            done
            for n in "$@"; do await "$n" "${targets[n]}"; done
        done
    done
    for n in "$@"; do report_fields "$(log_of "$n")" | tail -n "+$((before[n] + 1))"; done >"$work/times"
}

# The ratio of the medians of $work/times, OpenMP over serial, with the medians.
ratio()
{
    awk -F '\t' '
        function median(list, count,   sorted, i, j, t) {
            for (i = 1; i <= count; i++) sorted[i] = list[i]
            for (i = 2; i <= count; i++)
                for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
            return count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
        }
        $1 == "Mandelbrot" { s[++ns] = $3 }
        $1 == "Mandelbrot-OpenMP" { p[++np] = $3 }
        END {
            ms = median(s, ns); mp = median(p, np)
            if (ms > 0) printf "%.2f %.2f %.2f\n", mp / ms, ms, mp; else print "- - -"
        }' "$work/times"
}

# Runs phase $1 with program $2 on $3 CPUs; prints its line and keeps the ratio.
run_phase()
{
    local phase="$1" program="$2" cpus="$3" prefix=() viewers_used=(1)
    case "$phase" in
    quota2 | quota1)
        quota_launcher "${phase#quota}"
        if [ ${#launcher[@]} -eq 0 ]; then
            echo "$phase cannot run here: $no_quota"
            echo "n/a" >"$work/ratio.$phase"
            return
        fi
        prefix=("${launcher[@]}")
        ;;
    nice) prefix=(nice -n 10) ;;
    esac
    case "$phase" in loaded | nice) start_loaders "$cpus" ;; esac
    start_one 1 "$program" "${prefix[@]}"
    if [ "$phase" = two ]; then
        start_one 2 "$program"
        viewers_used=(1 2)
    fi
    for n in "${viewers_used[@]}"; do await "$n" 1; done  # the first render warms up: not counted
    if [ "$phase" = heavy ]; then
        key 1 --repeat 40 --delay 20 i
        until [ "$(report_fields "$(log_of 1)" | tail -n 1 | cut -f 5)" = 5000 ]; do sleep 0.2; done
    fi
    render_pairs "${viewers_used[@]}"
    for n in "${viewers_used[@]}"; do stop_one "$n"; done
    stop_loaders
    read -r r s p < <(ratio)
    printf '%-7s serial %6s s  OpenMP %6s s  OpenMP / serial %s\n' "$phase" "$s" "$p" "$r"
    echo "$r" >"$work/ratio.$phase"
}

wanted()
{
    [[ " ${chosen[*]} " == *" $1 "* ]]
}

# ---------------------------------------------------------------------------------------------
# The runs

# Each phase runs every program in turn before the next phase, so that what they are compared in
# changes as little as the machine allows.
for cpus in "${counts[@]}"; do
    [ "$cpus" -le ${#allowed[@]} ] || session_fail "only ${#allowed[@]} CPUs to run on, not $cpus"
    set="$(IFS=,; echo "${allowed[*]:0:cpus}")"
    taskset -pc "$set" $$ >/dev/null
    echo "CPUs $set, $renders renders per renderer, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for phase in "${phases[@]}"; do
        for index in "${!programs[@]}"; do
            if wanted "$phase"; then
                printf '%-28s ' "${programs[index]#"$root"/}"
                run_phase "$phase" "${programs[index]}" "$cpus"
            else
                echo "-" >"$work/ratio.$phase"
            fi
            cat "$work/ratio.$phase" >>"$work/column.$index.$cpus"
        done
    done
    taskset -pc "$ownCpus" $$ >/dev/null
    echo
done

# The table, a row a phase and, for each program, its ratios on each CPU count.
printf '| phase |'
for program in "${programs[@]}"; do printf ' %s, %s CPUs |' "${program#"$root"/}" "$(IFS=/; echo "${counts[*]}")"; done
printf '\n|---|'
for _ in "${programs[@]}"; do printf -- '---|'; done
echo
row=1
for phase in "${phases[@]}"; do
    printf '| %s |' "$phase"
    for index in $(seq 0 $((${#programs[@]} - 1))); do
        cells=()
        for cpus in "${counts[@]}"; do cells+=("$(sed -n "${row}p" "$work/column.$index.$cpus")"); done
        printf ' %s |' "$(IFS=/; echo "${cells[*]}" | sed 's|/| / |g')"
    done
    echo
    row=$((row + 1))
done
