#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/deps.sh" test
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

# The unit and in-process tests once more, under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer, both stopping at the first error. BRELVANE_SANITIZE=0 skips this.
if [ "${BRELVANE_SANITIZE:-1}" != 0 ]; then
    cmake -S "$root" -B "$root/build-sanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVANE_SANITIZE=ON
    cmake --build "$root/build-sanitizer" -j "$jobs"
    ctest --test-dir "$root/build-sanitizer" -L unit --output-on-failure -j "$jobs"
fi
