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

# A network namespace of its own: the fixture servers' ports are fixed.
if [ -z "${QY_BENCH_NETNS:-}" ]; then
  exec env QY_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qy-memory-4k.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '[0-9]' "$work/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
openbox --sm-disable </dev/null >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

"$root/scripts/session" node "$root/bench/memory-4k.mjs" "$@"
