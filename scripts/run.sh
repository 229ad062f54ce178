#!/usr/bin/env bash
# Sets up, builds and starts Brelvane. Its log, Brelvane.log, goes to the current directory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target brelvane -j "$(nproc)" >/dev/null
exec "$root/build/brelvane" "$@"
