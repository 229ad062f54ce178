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
#                                 10 s; waits for it and untracks it. It signals PID only from the shell
#                                 that started it, while the number is still that process's (by its
#                                 start time, which a number given again to a new process does not keep)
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
#   viewer_alive PID              succeeds while process PID runs; for a tracked one, only while the
#                                 number is still that process's
#   await_exit PID SECONDS [NAME] waits until process PID has ended, takes its status and untracks it;
#                                 fails after SECONDS
#   Only the shell that started a process signals, reaps or untracks it: a subshell cannot wait for it.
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
declare -gA session_owner=() session_started=()
session_dir=""
session_x_seconds=10
launcher=() no_quota=""
xvfb_display="" xvfb_pid="" viewer_pid="" session_window="" session_note=""
session_state="" session_start="" session_status=""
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
    session_started[$1]=""
    if session_stat "$1"; then session_started[$1]=$session_start; fi
}

session_untrack()
{
    local pid kept=()
    for pid in "${session_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    session_pids=("${kept[@]}")
    kept=()
    for pid in "${session_loaders[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    session_loaders=("${kept[@]}")
    unset "session_owner[$1]" "session_started[$1]"
}

# Sets $session_state and $session_start, the state and the start time of process $1, from its stat
# file: the fields after the command name in parentheses, which may itself hold spaces and parentheses.
session_stat()
{
    local line fields
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    read -r -a fields <<<"${line##*) }"
    session_state="${fields[0]}" session_start="${fields[19]}"
}

# Whether tracked process $1 is still the one session_track was given, ended or not. bash reaps a child
# as soon as it ends, long before the script waits for it, and from then on its number may go to any
# new process, a later child of this same shell too: neither kill -0 nor bash's job table, which both
# know a process by its number alone, can tell. The start time can: a number given again is a process
# started later.
session_ours()
{
    [ -n "${session_started[$1]:-}" ] && session_stat "$1" && [ "$session_start" = "${session_started[$1]}" ]
}

# Waits for child $1, quietly, and untracks it; sets $session_status to its exit status, or to
# "unknown" when its number is another process's already, which wait would wait for instead.
session_reap()
{
    session_status=0
    if session_stat "$1" && ! session_ours "$1"; then
        session_status=unknown
    else
        wait "$1" 2>/dev/null || session_status=$?
    fi
    session_untrack "$1"
}

session_kill()
{
    local waited=0
    [ "${session_owner[$1]:-}" = "$BASHPID" ] || return 0
    if session_ours "$1"; then
        # A stopped process takes the signal only once it goes on.
        if kill "$1" 2>/dev/null; then kill -CONT "$1" 2>/dev/null || true; fi
        while viewer_alive "$1" && [ "$waited" -lt 100 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if viewer_alive "$1"; then kill -KILL "$1" 2>/dev/null || true; fi
    fi
    session_reap "$1"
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
    if [ -n "${session_owner[$1]:-}" ]; then
        session_ours "$1" || return 1
    else
        session_stat "$1" || return 1
    fi
    [ "$session_state" != Z ] && [ "$session_state" != X ]
}

# Sets $session_note to how process $1 ended and what it wrote to stderr in file $2, for a failure's
# message. Its status is known only to the shell that started it, not to a command substitution.
session_ended()
{
    session_note=""
    if [ "${session_owner[$1]:-}" = "$BASHPID" ]; then
        session_reap "$1"
        session_note=" (exit status $session_status)"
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
    session_reap "$pid"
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
