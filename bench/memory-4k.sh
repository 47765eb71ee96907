#!/usr/bin/env bash
# The resident program's footprint at 3840x2160 on a private Xvfb with
# openbox: start-up to setup done and to the hot keys, PSS of all its
# processes idle and after a series of captures, the hidden overlay's size.
# Uses the existing test build (scripts/build test). Prints figures; asserts
# nothing.
#
#   bench/memory-4k.sh [launches] [captures] [cold starts]   (default 3 8 7)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/bench/lib/desktop.sh"
bench_own_netns "$@"

bench_work memory-4k
bench_desktop 3840x2160

"$root/scripts/session" node "$root/bench/memory-4k.mjs" "$@"
