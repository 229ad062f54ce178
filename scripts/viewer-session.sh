# shellcheck shell=bash disable=SC2034 # xvfb_display and viewer_pid are for the script that sources this
# Sourced, not run, by the scripts that start the viewer on an X server of their own and read its
# reports: `. "$root/scripts/viewer-session.sh"`. It needs bash, Xvfb and xdotool.
#
# Processes and folders
#   session_begin [NAME]          makes $session_dir, a scratch folder /tmp/NAME-XXXXXX (NAME: brelvane),
#                                 and sets a trap that calls session_end when the script exits
#   session_end                   ends every process still tracked, the newest first (a viewer before
#                                 its X server, which it would otherwise lose while running), and
#                                 removes $session_dir; the script's own trap may call it
#   session_track PID             adds PID, a child the calling shell just started with &, to the
#                                 processes that session_end ends
#   session_untrack PID           takes PID off them; every function below that waits for a process
#                                 calls it, so that its number, free for the system to reuse, is never
#                                 signalled again
#   session_kill PID              ends tracked process PID: asks, then kills it if it still runs after
#                                 10 s; waits for it and untracks it. It signals PID only while the shell
#                                 that started it has not yet seen it end, never an untracked number
#   session_x COMMAND...          runs an X client (xdotool, import, ...) for 10 s at most; when it has
#                                 not ended by then, its server is taken for stuck and the script fails,
#                                 saying so. With -q first, the client's stderr is dropped
#   xvfb_exec FD                  replaces the shell with the X server every test and script runs: an
#                                 Xvfb of 1280x1024 on a display number it picks as free, which writes
#                                 that number to descriptor FD once it accepts connections
#   start_xvfb DIR                starts xvfb_exec's server, with its display file and xvfb.log in DIR;
#                                 sets $xvfb_display (":N") and $xvfb_pid
#   start_viewer DIR DISPLAY COMMAND...
#                                 starts COMMAND (the viewer, or a command that starts it, such as env,
#                                 nice or $launcher) in DIR, where its Brelvane.log and its stderr go,
#                                 on DISPLAY as a user would, with no SDL_VIDEODRIVER; sets $viewer_pid
#   find_window DISPLAY PID [NAME [STDERR]]
#                                 prints the id of the viewer's window on DISPLAY once it is mapped, and
#                                 sets $session_window to it; fails after a minute, or as soon as
#                                 process PID has ended, quoting the file STDERR
#   viewer_alive PID              succeeds while process PID runs; in the shell that started it, as long
#                                 as that shell has not seen it end
#   await_exit PID SECONDS [NAME] waits until process PID has ended, takes its status and untracks it;
#                                 fails after SECONDS
#   Only the shell that started a process signals, reaps or untracks it; a subshell, whose copy of the
#   job table goes stale, leaves it alone.
#
# Load and quotas, for the measuring scripts; session_end ends and removes them too
#   start_loader [COMMAND...]     starts one CPU-bound process, through COMMAND if given (e.g. taskset),
#                                 which ends by itself after 15 minutes should the script be killed
#   stop_loaders                  ends every process start_loader started that is still tracked
#   quota_launcher CPUS           sets the array $launcher to a command that starts a program limited
#                                 to CPUS CPUs' time, in a cgroup of its own (cgroup v2 or v1, as root,
#                                 or systemd-run); empty, with the reason in $no_quota, where this
#                                 machine gives the script no way to make one
#
# Reports: scripts/report.awk is the one reader of the viewer's render reports, of the tests as well as
# the scripts; what it takes for a whole report is written there. Only whole reports count.
#   report_scan LOG               prints LOG as report.awk's records (H header, R a report's fields,
#                                 L its lines, O other lines, P an unfinished last line); nothing when
#                                 LOG does not exist
#   report_count LOG              prints how many whole reports LOG holds; 0 when it does not exist
#   report_fields LOG             prints one line a whole report, its fields as the viewer printed them,
#                                 separated by tabs: fractal, colormap, seconds, window, iterations,
#                                 fractal pixels, their per cent, non-fractal pixels, their per cent
#   report_last LOG               prints the last whole report's three lines
#   await_reports LOG COUNT SECONDS PID [NAME]
#                                 waits until LOG holds COUNT whole reports; fails after SECONDS, or
#                                 as soon as process PID has ended, with the stderr beside LOG
#   await_limit LOG LIMIT SECONDS PID [NAME]
#                                 waits until LOG's last whole report is one at LIMIT iterations; fails
#                                 as await_reports does
#   In a failure's message NAME (default: the viewer) says which viewer it was.
#
# A function that fails prints why on stderr, after the name in $session_tag (the script's file
# name unless the script sets it), and exits the script.

session_pids=() session_loaders=() session_cgroups=()
declare -gA session_owner=()
session_dir=""
session_x_seconds=10
launcher=() no_quota=""
xvfb_display="" xvfb_pid="" viewer_pid="" session_window="" session_note=""
session_tag="${session_tag:-$(basename "$0")}"
session_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

session_fail()
{
    echo "$session_tag: $*" >&2
    exit 1
}

session_begin()
{
    session_dir="$(mktemp -d "/tmp/${1:-brelvane}-XXXXXX")"
    trap session_end EXIT
}

session_end()
{
    local i dir
    stop_loaders
    for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
        session_kill "${session_pids[i]}"
    done
    # A cgroup goes once the processes in it have ended.
    for dir in "${session_cgroups[@]}"; do rmdir "$dir" 2>/dev/null || true; done
    session_cgroups=()
    if [ -n "$session_dir" ]; then rm -rf "$session_dir"; fi
}

session_track()
{
    session_pids+=("$1")
    session_owner[$1]=$BASHPID
}

session_untrack()
{
    local pid kept=()
    for pid in "${session_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    session_pids=("${kept[@]}")
    kept=()
    for pid in "${session_loaders[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    session_loaders=("${kept[@]}")
    unset "session_owner[$1]"
}

# Whether tracked process $1 has not ended yet, by the job table of the shell that started it. bash
# reaps a child as soon as it ends, long before the script waits for it, and from then on the number
# may be another process's: neither kill -0 nor /proc can tell. As long as the job table still lists
# the child as running, bash has not reaped it, so the number is still the child's, ended or not.
session_running()
{
    local pid
    [ "${session_owner[$1]:-}" = "$BASHPID" ] || return 1
    # In a command substitution of the owner, as here, bash lists the owner's jobs as they are now.
    for pid in $(jobs -rp; jobs -sp); do
        if [ "$pid" = "$1" ]; then return 0; fi
    done
    return 1
}

# Waits for child $1, quietly, and untracks it; returns its status.
session_reap()
{
    local status=0
    wait "$1" 2>/dev/null || status=$?
    session_untrack "$1"
    return "$status"
}

session_kill()
{
    local waited=0
    [ "${session_owner[$1]:-}" = "$BASHPID" ] || return 0
    if session_running "$1"; then
        kill "$1" 2>/dev/null || true
        while session_running "$1" && [ "$waited" -lt 100 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if session_running "$1"; then kill -KILL "$1" 2>/dev/null || true; fi
    fi
    session_reap "$1" || true
}

session_x()
{
    local status=0 quiet=""
    if [ "$1" = -q ]; then quiet=1 && shift; fi
    # -k: a client that ignores the polite signal is killed 2 s later.
    if [ -n "$quiet" ]; then
        timeout -k 2 "$session_x_seconds" "$@" 2>/dev/null || status=$?
    else
        timeout -k 2 "$session_x_seconds" "$@" || status=$?
    fi
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
        echo "$session_tag: $1 had no answer from the X server ${DISPLAY:-} within $session_x_seconds s; is it stopped or stuck?" >&2
        # 124 tells a command substitution's caller that this was said already.
        exit 124
    fi
    return "$status"
}

start_loader()
{
    timeout 900 "$@" sh -c 'while :; do :; done' &
    session_track $!
    session_loaders+=($!)
}

stop_loaders()
{
    local pid
    # session_kill untracks each, which changes the list.
    for pid in "${session_loaders[@]}"; do session_kill "$pid"; done
    session_loaders=()
}

quota_launcher()
{
    local period=100000 own mount dir=""
    local quota=$(($1 * period)) name="$session_tag-$$-${#session_cgroups[@]}"
    launcher=() no_quota=""
    own="$(sed -n 's/^0:://p' /proc/self/cgroup)"
    if [ -n "$own" ] && grep -qw cpu "/sys/fs/cgroup${own%/}/cgroup.subtree_control" 2>/dev/null; then
        dir="/sys/fs/cgroup${own%/}/$name"
        { mkdir -p "$dir" && echo "$quota $period" >"$dir/cpu.max"; } 2>/dev/null || dir=""
    fi
    own="$(awk -F: '$2 ~ /(^|,)cpu(,|$)/ { print $3 }' /proc/self/cgroup)"
    for mount in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct; do
        [ -z "$dir" ] && [ -n "$own" ] && [ -w "$mount${own%/}/cpu.cfs_quota_us" ] || continue
        dir="$mount${own%/}/$name"
        { mkdir -p "$dir" && echo "$period" >"$dir/cpu.cfs_period_us" && echo "$quota" >"$dir/cpu.cfs_quota_us"; } \
            2>/dev/null || dir=""
    done
    if [ -n "$dir" ]; then
        session_cgroups+=("$dir")
        launcher=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$dir")
    elif [ -d /run/systemd/system ] && command -v systemd-run >/dev/null; then
        launcher=(systemd-run --scope --quiet -p "CPUQuota=$(($1 * 100))%" --)
    else
        no_quota="no writable cgroup with a cpu controller (v2 or v1) and no systemd-run here"
    fi
}

xvfb_exec()
{
    # An X server resets when its last client leaves, and drops a client that connects meanwhile: a
    # viewer starting while an xdotool call ends would find no display. A desktop's server never
    # resets under a running session either.
    exec Xvfb -displayfd "$1" -screen 0 1280x1024x24 -nolisten tcp -noreset
}

start_xvfb()
{
    local dir="$1" _
    (xvfb_exec 3) 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
    xvfb_pid=$!
    session_track "$xvfb_pid"
    for _ in $(seq 300); do
        [ -s "$dir/display" ] && break
        sleep 0.1
    done
    [ -s "$dir/display" ] || session_fail "Xvfb did not start:" "$(cat "$dir/xvfb.log")"
    xvfb_display=":$(head -n 1 "$dir/display")"
}

start_viewer()
{
    local dir="$1" display="$2"
    shift 2
    # The user's SDL choices would change what runs; these scripts are about the ordinary X11 window.
    (cd "$dir" && unset SDL_VIDEODRIVER && DISPLAY="$display" exec "$@") 2>"$dir/stderr" &
    viewer_pid=$!
    session_track "$viewer_pid"
}

viewer_alive()
{
    local state
    if [ "${session_owner[$1]:-}" = "$BASHPID" ]; then
        session_running "$1"
        return
    fi
    # Not this shell's child: /proc, where a number already reused still looks alive, which at worst
    # lengthens a bounded wait. The third field, after the command name in parentheses: Z or X once it ended.
    state="$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)" || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Sets $session_note to how process $1 ended and what it wrote to stderr in file $2, for a failure's
# message. Its status is known only to the shell that started it, not to a command substitution.
session_ended()
{
    local status=0
    session_note=""
    if [ "${session_owner[$1]:-}" = "$BASHPID" ]; then
        session_reap "$1" || status=$?
        session_note=" (exit status $status)"
    fi
    if [ -s "${2:-}" ]; then session_note+=", saying:"$'\n'"$(cat "$2")"; fi
}

# Runs the command after the first five arguments every tenth of a second until it succeeds; fails
# after $1 seconds, or as soon as process $2, named $3, has ended: the stderr file $4 is quoted then,
# and $5 says what was waited for.
session_await()
{
    local seconds="$1" pid="$2" name="$3" stderr="$4" what="$5" waited=0
    shift 5
    until "$@"; do
        if ! viewer_alive "$pid"; then
            session_ended "$pid" "$stderr"
            session_fail "$name ended before $what$session_note"
        fi
        [ "$waited" -lt $((seconds * 10)) ] || session_fail "$name: no $what after $seconds s"
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Whether the viewer's window is on display $1; sets $session_window to its id.
session_window_on()
{
    local status=0
    session_window="$(DISPLAY="$1" session_x -q xdotool search --name '^Brelvane with Kestova')" || status=$?
    [ "$status" != 124 ] || exit 124
    session_window="${session_window%%$'\n'*}"
    [ -n "$session_window" ]
}

find_window()
{
    session_await 60 "$2" "${3:-the viewer}" "${4:-}" "a window on $1" session_window_on "$1"
    echo "$session_window"
}

await_exit()
{
    local pid="$1" seconds="$2" name="${3:-the viewer}" waited=0
    while viewer_alive "$pid"; do
        [ "$waited" -lt $((seconds * 10)) ] || session_fail "$name did not end within $seconds s"
        sleep 0.1
        waited=$((waited + 1))
    done
    session_reap "$pid" || true
}

report_scan()
{
    awk -f "$session_lib/report.awk" "$1"
}

report_fields()
{
    report_scan "$1" | sed -n 's/^R\t//p'
}

report_count()
{
    report_fields "$1" | wc -l
}

report_last()
{
    report_scan "$1" | sed -n 's/^L\t//p' | tail -n 3
}

# Whether log $1 holds $2 whole reports; whether its last one is at limit $2.
session_has_reports()
{
    [ "$(report_count "$1")" -ge "$2" ]
}
session_at_limit()
{
    [ "$(report_fields "$1" | tail -n 1 | cut -f 5)" = "$2" ]
}

await_reports()
{
    session_await "$3" "$4" "${5:-the viewer}" "$(dirname "$1")/stderr" "its report number $2" \
        session_has_reports "$1" "$2"
}

await_limit()
{
    session_await "$3" "$4" "${5:-the viewer}" "$(dirname "$1")/stderr" "a report at $2 iterations" \
        session_at_limit "$1" "$2"
}
