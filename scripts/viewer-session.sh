# shellcheck shell=bash disable=SC2034 # xvfb_display and viewer_pid are for the script that sources this
# Sourced, not run, by the scripts that start the viewer on an X server of their own and read its
# reports: `. "$root/scripts/viewer-session.sh"`. It needs bash, Xvfb and xdotool.
#
# Processes and folders
#   session_begin [NAME]          makes $session_dir, a scratch folder /tmp/NAME-XXXXXX (NAME: brelvane),
#                                 and sets a trap that calls session_end when the script exits
#   session_end                   ends every process that session_track was given, the newest first
#                                 (a viewer before its X server, which it would otherwise lose while
#                                 running), and removes $session_dir; the script's own trap may call it
#   session_track PID             adds PID to the processes that session_end ends
#   xvfb_exec FD                  replaces the shell with the X server every test and script runs: an
#                                 Xvfb of 1280x1024 on a display number it picks as free, which writes
#                                 that number to descriptor FD once it accepts connections
#   start_xvfb DIR                starts xvfb_exec's server, with its display file and xvfb.log in DIR;
#                                 sets $xvfb_display (":N") and $xvfb_pid
#   start_viewer DIR DISPLAY BINARY
#                                 starts BINARY in DIR, where its Brelvane.log goes, on DISPLAY as a
#                                 user would, with no SDL_VIDEODRIVER; sets $viewer_pid
#   find_window DISPLAY           prints the id of the viewer's window on DISPLAY once it is mapped;
#                                 fails after a minute
#
# Reports, the three lines the viewer appends to Brelvane.log after every render. Only whole reports
# count: one still being written is left out.
#   report_count LOG              prints how many whole reports LOG holds; 0 when it does not exist
#   report_fields LOG             prints one line a whole report, its fields as the viewer printed them,
#                                 separated by tabs: fractal, colormap, seconds, window, iterations,
#                                 fractal pixels, their per cent, non-fractal pixels, their per cent
#   report_last LOG               prints the last whole report's three lines
#   await_reports LOG COUNT SECONDS [PID]
#                                 waits until LOG holds COUNT whole reports; fails after SECONDS, or
#                                 as soon as process PID has ended
#
# A function that fails prints why on stderr, after the name in $session_tag (the script's file
# name unless the script sets it), and exits the script.

session_pids=()
session_dir=""
xvfb_display="" xvfb_pid="" viewer_pid=""
session_tag="${session_tag:-$(basename "$0")}"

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
    local i
    for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
        kill "${session_pids[i]}" 2>/dev/null || true
        wait "${session_pids[i]}" 2>/dev/null || true
    done
    session_pids=()
    if [ -n "$session_dir" ]; then rm -rf "$session_dir"; fi
}

session_track()
{
    session_pids+=("$1")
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
    # The user's SDL choices would change what runs; these scripts are about the ordinary X11 window.
    (cd "$1" && unset SDL_VIDEODRIVER && DISPLAY="$2" exec "$3") &
    viewer_pid=$!
    session_track "$viewer_pid"
}

find_window()
{
    local window
    window="$(DISPLAY="$1" timeout 60 xdotool search --sync --name '^Brelvane with Kestova' | head -n 1)"
    [ -n "$window" ] || session_fail "the viewer on $1 opened no window"
    echo "$window"
}

# The whole reports of a log: with fields=1 their fields, else their lines.
session_read_reports()
{
    [ -f "$1" ] || return 0
    awk -v fields="$2" '
        # The text between the first `before` and the next `after`.
        function between(text, before, after) {
            text = substr(text, index(text, before) + length(before))
            return substr(text, 1, index(text, after) - 1)
        }
        /^  Fractal .* colormap calculated in [0-9]+\.[0-9][0-9] seconds$/ { first = $0; second = ""; next }
        first != "" && second == "" && /^  Rendering a complex window of \(.*\) with -?[0-9]+ iterations\.$/ {
            second = $0
            next
        }
        second != "" && /^  Fractal pixels: [0-9]+\([0-9.]+%\)\. Non-fractal pixels: [0-9]+\([0-9.]+%\)$/ {
            if (fields) {
                outside = substr($0, index($0, "Non-fractal"))
                printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", between(first, "Fractal '\''", "'\'' with"),
                    between(first, "with '\''", "'\'' colormap"), between(first, "calculated in ", " seconds"),
                    between(second, "window of ", " with"), between(second, ") with ", " iterations"),
                    between($0, "Fractal pixels: ", "("), between($0, "(", "%"),
                    between(outside, "pixels: ", "("), between(outside, "(", "%")
            } else
                print first "\n" second "\n" $0
        }
        { first = ""; second = "" }
    ' "$1"
}

report_fields()
{
    session_read_reports "$1" 1
}

report_count()
{
    report_fields "$1" | wc -l
}

report_last()
{
    session_read_reports "$1" 0 | tail -n 3
}

await_reports()
{
    local log="$1" count="$2" seconds="$3" pid="${4:-}" waited=0
    until [ "$(report_count "$log")" -ge "$count" ]; do
        if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
            session_fail "the viewer ended before its report number $count"
        fi
        [ "$waited" -lt $((seconds * 10)) ] || session_fail "no report number $count after $seconds s"
        sleep 0.1
        waited=$((waited + 1))
    done
}
