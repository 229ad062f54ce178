#!/usr/bin/env bash
# Runs a command on an X server of its own, the same server the end-to-end tests and the scripts
# start (xvfb_exec in viewer-session.sh), and ends the server afterwards. The command's exit
# status is the script's.
#
# Usage: scripts/in-xvfb.sh COMMAND [ARGUMENT...]
#   e.g. scripts/in-xvfb.sh build/bench/brelvane-bench --benchmark_repetitions=7
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }

session_tag=in-xvfb
. "$root/scripts/viewer-session.sh"
session_begin brelvane-xvfb
start_xvfb "$session_dir"
status=0
DISPLAY="$xvfb_display" "$@" || status=$?
exit "$status"
