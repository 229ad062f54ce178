#!/usr/bin/env bash
# The OpenMP renderer against the serial one, as the viewer itself reports it, in the conditions users
# meet: for each program and each CPU count, the start view rendered N times with each renderer,
# alternated (Down for "Mandelbrot", Up for "Mandelbrot-OpenMP"), in Xvfb, and the ratio of the
# medians, OpenMP over serial. Each phase starts viewers of its own:
#
#   idle    one viewer on an otherwise quiet set of CPUs;
#   heavy   the same at 5000 iterations (I pressed 40 times);
#   loaded  one viewer beside one busy process per CPU of the set;
#   pinned  one viewer beside one busy process bound to the set's first CPU, where a bound runtime
#           keeps the viewer's main thread;
#   two     two viewers, each on an X server of its own, rendering at the same time;
#   bound   one viewer with a user's own binding, OMP_PROC_BIND=close, and no waiting chosen;
#   quota2  one viewer in a cgroup allowed 2 CPUs' time (what docker --cpus=2 does);
#   quota1  the same with 1 CPU;
#   nice    one viewer under nice -n 10 beside one busy process per CPU.
#
# Each phase's line gives both medians, their ratio and the viewers' peak resident memory; the run
# ends with the ratios as a Markdown table, a row a phase, for docs/performance.md. The script, its X
# servers, viewers and busy processes run on the first N CPUs it may use, for each N of -c. The quota
# phases need a cgroup the script can make (as root: cgroup v2 with the cpu controller, v1's cpu
# controller, or systemd-run); where there is none they say so and are left out. Every wait has a
# time limit and ends as soon as the viewer waited for has ended, saying which one; so has every xdotool
# call, and a server that stops answering ends the run, saying so. The script signals only its own
# children, and only until it has seen them end; a wine prefix's programs, its server ends.
#
#   bench/viewer-phases.sh [-c "2 5 15"] [-r renders, default 4] [program ...]
#   bench/viewer-phases.sh build/brelvane build-clang/brelvane    # the default: g++'s and clang's builds
#   BRELVANE_PHASES="idle loaded" bench/viewer-phases.sh -c 5    # only those phases, on 5 CPUs
#   bench/viewer-phases.sh build/brelvane win/brelvane.exe       # beside the Windows build, under wine
#
# -c's default leaves out the counts above the CPUs the script may use. OpenMP variables set for the
# script reach the viewers as a user's own settings would.
#
# A program whose name ends in .exe is a Windows build's, in its unpacked folder with its DLLs, and
# runs under wine's 64-bit loader, in WINEPREFIX or else in a prefix the script makes for the run;
# phase two's second viewer runs in a copy of it. A prefix's server runs on the same CPUs as the
# viewers: the script ends it, and every program of the prefix, before the first Windows viewer of
# each CPU count and after the last, and starts it anew with the prefix's services on that count's
# CPUs, outside any phase's nice or quota. Wine takes keys only in the window that has the focus,
# which no window manager gives here, and not from xdotool's --window: each key press gives the
# window the focus, then goes through XTEST.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
session_tag=viewer-phases
. "$root/scripts/viewer-session.sh"

phases=(idle heavy loaded pinned two bound quota2 quota1 nice)
counts=() renders=4 programs=()
while [ $# -gt 0 ]; do
    case "$1" in
    -c) read -r -a counts <<<"$2" && shift 2 ;;
    -r) renders="$2" && shift 2 ;;
    -*) session_fail "unknown option $1; usage: $0 [-c \"2 5 15\"] [-r renders] [program ...]" ;;
    *) programs+=("$(realpath "$1")") && shift ;;
    esac
done
[[ "$renders" =~ ^[1-9][0-9]*$ ]] || session_fail "-r takes a number of renders, not $renders"
if [ ${#programs[@]} -eq 0 ]; then
    programs=("$root/build/brelvane")
    if [ -x "$root/build-clang/brelvane" ]; then programs+=("$root/build-clang/brelvane"); fi
fi
# Whether program $1 is a Windows build's.
windows_program()
{
    [[ "${1,,}" == *.exe ]]
}

wine="" wineserver=""
for program in "${programs[@]}"; do
    if windows_program "$program"; then
        if ! [ -f "$program" ] || ! [ -r "$program" ]; then session_fail "no program $program"; fi
        # Debian's wine is a script that would rather start a 32-bit loader.
        wine="$(command -v /usr/lib/wine/wine64 wine64 2>/dev/null | head -n 1)" || true
        wineserver="$(command -v wineserver /usr/lib/wine/wineserver64 2>/dev/null | head -n 1)" || true
        if [ -z "$wine" ] || [ -z "$wineserver" ]; then
            session_fail "$program needs wine's 64-bit loader and its server (the packages wine and wine64)"
        fi
    else
        [ -x "$program" ] || session_fail "no program $program"
    fi
done
for tool in Xvfb xdotool taskset timeout; do
    command -v "$tool" >/dev/null || session_fail "$tool is missing (scripts/deps.sh test installs it)"
done
if [ -n "$wine" ] && [ -n "${WINEPREFIX:-}" ] && ! [ -f "$WINEPREFIX/system.reg" ]; then
    session_fail "WINEPREFIX $WINEPREFIX is no wine prefix"
fi
read -r -a chosen <<<"${BRELVANE_PHASES:-${phases[*]}}"
for phase in "${chosen[@]}"; do
    [[ " ${phases[*]} " == *" $phase "* ]] || session_fail "no phase $phase; the phases: ${phases[*]}"
done

# The CPUs this script may use, in order.
mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (cpu = $1; cpu <= ($2 == "" ? $1 : $2); cpu++) print cpu }')
ownCpus="$(taskset -pc $$ | sed 's/.*: //')"
if [ ${#counts[@]} -eq 0 ]; then
    for cpus in 2 5 15; do [ "$cpus" -gt ${#allowed[@]} ] || counts+=("$cpus"); done
    [ ${#counts[@]} -gt 0 ] || counts=(${#allowed[@]})
fi

# The slowest render waited for; a collapsed parallel render once took 40 s under load.
reportTimeout=600
exitTimeout=60

session_begin viewer-phases
work="$session_dir"

# ---------------------------------------------------------------------------------------------
# Viewers

displays=() windows=() viewers=() servers=() wined=()
# Starts viewer $1 of program $2 on an X server of its own, through the command that follows, if any.
start_one()
{
    local n="$1" program="$2" wine_command=("$2")
    shift 2
    mkdir -p "$work/v$n"
    start_xvfb "$work/v$n"
    servers[n]=$xvfb_pid displays[n]=$xvfb_display wined[n]=""
    if windows_program "$program"; then
        wine_env "$n" "$wine" "$program"
        wined[n]=1
    fi
    start_viewer "$work/v$n" "${displays[n]}" "$@" "${wine_command[@]}"
    viewers[n]=$viewer_pid
    find_window "${displays[n]}" "${viewers[n]}" "viewer $n" "$work/v$n/stderr" >/dev/null
    windows[n]=$session_window
}

# Sets $keys to the xdotool command that presses keys on viewer $1's window (xdotool key's arguments
# follow); under wine, one that focuses the window first and presses them through XTEST.
keys_for()
{
    keys=(xdotool key --window "${windows[$1]}" "${@:2}")
    if [ -n "${wined[$1]}" ]; then keys=(xdotool windowfocus --sync "${windows[$1]}" key "${@:2}"); fi
}

# Presses keys on viewer $1's window (xdotool key's arguments follow).
press()
{
    local keys
    keys_for "$@"
    DISPLAY="${displays[$1]}" session_x -q "${keys[@]}" && return
    if ! viewer_alive "${viewers[$1]}"; then
        session_ended "${viewers[$1]}" "$work/v$1/stderr"
        session_fail "viewer $1 ended$session_note"
    fi
    session_fail "xdotool could not press $* on viewer $1's window"
}

# Sets $memory to the peak resident memory of viewer $1, in MB, or "-"; in this shell, which alone knows
# whether the viewer's number is still its own.
peak_memory()
{
    memory="-"
    if viewer_alive "${viewers[$1]}"; then
        memory="$(awk '$1 == "VmHWM:" { printf "%.0f\n", $2 / 1024 }' "/proc/${viewers[$1]}/status" 2>/dev/null)" || memory="-"
    fi
}

# Quits viewer $1, waits for it to end and ends its X server; its stderr goes to the script's.
stop_one()
{
    local keys
    keys_for "$1" Escape
    # Escape quits at once, so the key's release may find the window gone: that is no error.
    DISPLAY="${displays[$1]}" session_x -q "${keys[@]}" || true
    await_exit "${viewers[$1]}" "$exitTimeout" "viewer $1, after Escape,"
    # The desktop that wine started beside the viewer leaves a second after it, and would complain
    # of its X server's end.
    if [ -n "${wined[$1]}" ]; then
        for _ in $(seq 100); do
            if no_window_on "${displays[$1]}"; then break; fi
            sleep 0.1
        done
    fi
    session_kill "${servers[$1]}"
    cat "$work/v$1/stderr" >&2
    rm -rf "${work:?}/v$1"
}

log_of()
{
    echo "$work/v$1/Brelvane.log"
}

# Waits until viewer $1's log holds $2 reports.
await()
{
    await_reports "$(log_of "$1")" "$2" "$reportTimeout" "${viewers[$1]}" "viewer $1"
}

# ---------------------------------------------------------------------------------------------
# Renders and their times

# Renders `renders` times with each renderer on the viewers given, at the same time on all of them,
# alternating serial and OpenMP so that both meet the same conditions; the times go to $work/times.
render_pairs()
{
    local n name targets=() before=()
    for n in "$@"; do before[n]=$(report_count "$(log_of "$n")"); done
    for _ in $(seq "$renders"); do
        for name in Down Up; do
            for n in "$@"; do
                targets[n]=$(($(report_count "$(log_of "$n")") + 1))
                press "$n" "$name"
            done
            for n in "$@"; do await "$n" "${targets[n]}"; done
        done
    done
    for n in "$@"; do report_fields "$(log_of "$n")" | tail -n "+$((before[n] + 1))"; done >"$work/times"
}

# The one statistic: the median of each renderer's times in $work/times; prints the ratio, OpenMP
# over serial, then both medians.
medians()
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

# ---------------------------------------------------------------------------------------------
# The phases

# Runs phase $1 with program $2 on $3 CPUs; prints its line and keeps the ratio in $work/ratio.
run_phase()
{
    local phase="$1" program="$2" cpus="$3" prefix=() used=(1) n peak=0 memory
    if windows_program "$program"; then wine_start; fi
    case "$phase" in
    quota2 | quota1)
        quota_launcher "${phase#quota}"
        if [ ${#launcher[@]} -eq 0 ]; then
            echo "$phase cannot run here: $no_quota"
            echo "n/a" >"$work/ratio"
            return
        fi
        prefix=("${launcher[@]}")
        ;;
    nice) prefix=(nice -n 10) ;;
    bound) prefix=(env OMP_PROC_BIND=close) ;;
    esac
    case "$phase" in
    loaded | nice) for _ in $(seq "$cpus"); do start_loader; done ;;
    pinned) start_loader taskset -c "${allowed[0]}" ;;
    esac
    start_one 1 "$program" "${prefix[@]}"
    if [ "$phase" = two ]; then
        start_one 2 "$program"
        used=(1 2)
    fi
    for n in "${used[@]}"; do await "$n" 1; done  # the first render warms up: not counted
    if [ "$phase" = heavy ]; then
        press 1 --repeat 40 --delay 20 i
        await_limit "$(log_of 1)" 5000 "$reportTimeout" "${viewers[1]}" "viewer 1"
    fi
    render_pairs "${used[@]}"
    for n in "${used[@]}"; do
        peak_memory "$n"
        if [[ "$memory" =~ ^[0-9]+$ ]] && [ "$memory" -gt "$peak" ]; then peak="$memory"; fi
        stop_one "$n"
    done
    stop_loaders
    read -r r s p < <(medians)
    printf '%-7s serial %6s s  OpenMP %6s s  OpenMP / serial %-5s  peak memory %s MB\n' "$phase" "$s" "$p" "$r" "$peak"
    echo "$r" >"$work/ratio"
}

wanted()
{
    [[ " ${chosen[*]} " == *" $1 "* ]]
}

# ---------------------------------------------------------------------------------------------
# Wine, for the Windows programs

# The prefixes: the first for every phase's first viewer, a copy of it for phase two's second, whose
# keys would go to the first one's window in a prefix they shared: within one, wine sends them to
# the window it last made the foreground, whichever X server they came from.
wine_prefixes=() wine_up="" wine_touched=""

# Sets $wine_command to command $2... with prefix $1's settings: no debugging output, no offer to
# install Mono and Gecko, no menu entries written for this user.
wine_env()
{
    wine_command=(env WINEPREFIX="${wine_prefixes[$1]}" WINEDEBUG=-all
        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "${@:2}")
}

# Ends the prefixes' servers and every program of theirs, once the script has used them, and waits
# until they have ended; fails, without exiting, when one has not within a minute. The trap calls it
# before session_end, which removes the prefixes the script made, through which alone their servers
# are reached.
wine_stop()
{
    local wine_command slot status
    [ -n "$wine_touched" ] || return 0
    wine_up=""
    for slot in "${!wine_prefixes[@]}"; do
        wine_env "$slot" "$wineserver" -k
        timeout 60 "${wine_command[@]}" 2>/dev/null || true
    done
    for slot in "${!wine_prefixes[@]}"; do
        wine_env "$slot" "$wineserver" -w
        status=0
        timeout 60 "${wine_command[@]}" 2>/dev/null || status=$?
        if [ "$status" = 124 ]; then
            echo "$session_tag: wine's server for ${wine_prefixes[slot]} did not end within 60 s" >&2
            return 1
        fi
    done
}
trap 'wine_stop || true; session_end' EXIT

# Starts the prefixes' servers and their services, on the CPUs the script runs on now: a viewer would
# start them otherwise, under its phase's nice or quota, with its stderr and the script's stdout.
wine_start()
{
    local wine_command slot
    [ -z "$wine_up" ] || return 0
    wine_touched=1
    wine_stop || session_fail "wine's servers would not end"
    for slot in "${!wine_prefixes[@]}"; do
        wine_env "$slot" "$wineserver" -p
        timeout 60 "${wine_command[@]}" </dev/null >/dev/null 2>&1 ||
            session_fail "wine's server did not start for ${wine_prefixes[slot]}"
        wine_env "$slot" "$wine" wineboot
        timeout 120 "${wine_command[@]}" </dev/null >/dev/null 2>&1 ||
            session_fail "wine's services did not start in ${wine_prefixes[slot]}"
    done
    wine_up=1
}

# Whether display $1 shows no window.
no_window_on()
{
    local found status=0
    found="$(DISPLAY="$1" session_x -q xdotool search --name .)" || status=$?
    [ "$status" != 124 ] || exit 124
    [ -z "$found" ]
}

if [ -n "$wine" ]; then
    if [ -n "${WINEPREFIX:-}" ]; then
        wine_prefixes[1]="$(realpath "$WINEPREFIX")"
    else
        # scripts/windows.sh's own recipe, in a shell of its own: that script sets a locale and a umask.
        wine_prefixes[1]="$work/wine" wine_touched=1
        bash -c 'set -e; . "$1/scripts/windows.sh"; wine="$2" wineserver="$3" wine_key="$4"; make_wine_prefix "$5"' \
            windows.sh "$root" "$wine" "$wineserver" "made by $session_tag" "${wine_prefixes[1]}" >&2 ||
            session_fail "no wine prefix could be made in ${wine_prefixes[1]}"
    fi
    if wanted two; then
        wine_prefixes[2]="$work/wine2"
        timeout 300 cp -a "${wine_prefixes[1]}" "${wine_prefixes[2]}" ||
            session_fail "the wine prefix ${wine_prefixes[1]} could not be copied"
    fi
fi

# ---------------------------------------------------------------------------------------------
# The runs

echo "OpenMP settings from the environment: $(env | grep -E '^(OMP|GOMP|KMP)_' | tr '\n' ' ')"
# Each phase runs every program in turn before the next phase, so that what they are compared in
# changes as little as the machine allows.
for cpus in "${counts[@]}"; do
    [ "$cpus" -le ${#allowed[@]} ] || session_fail "only ${#allowed[@]} CPUs to run on, not $cpus"
    set="$(IFS=,; echo "${allowed[*]:0:cpus}")"
    taskset -pc "$set" $$ >/dev/null
    echo "CPUs $set, the median of $renders renders per renderer, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    for phase in "${phases[@]}"; do
        wanted "$phase" || continue
        for index in "${!programs[@]}"; do
            printf '%-28s ' "${programs[index]#"$root"/}"
            run_phase "$phase" "${programs[index]}" "$cpus"
            echo "$phase $(cat "$work/ratio")" >>"$work/column.$index.$cpus"
        done
    done
    wine_stop || session_fail "wine's server would not end after the runs on CPUs $set"
    taskset -pc "$ownCpus" $$ >/dev/null
    echo
done

# The table, a row a phase and, for each program, its ratios on each CPU count.
echo "OpenMP / serial, the ratio of the medians of $renders renders:"
echo
printf '| phase |'
for program in "${programs[@]}"; do printf ' %s, %s CPUs |' "${program#"$root"/}" "$(IFS=/; echo "${counts[*]}")"; done
printf '\n|---|'
for _ in "${programs[@]}"; do printf -- '---|'; done
echo
for phase in "${phases[@]}"; do
    wanted "$phase" || continue
    printf '| %s |' "$phase"
    for index in "${!programs[@]}"; do
        cells=()
        for cpus in "${counts[@]}"; do cells+=("$(awk -v phase="$phase" '$1 == phase { print $2 }' "$work/column.$index.$cpus")"); done
        printf ' %s |' "$(IFS=/; echo "${cells[*]}" | sed 's|/| / |g')"
    done
    echo
done
