#!/usr/bin/env bash
# Every figure of the capture road at 3840x2160 in one run, next to its peers
# (Flameshot, with its daemon running and cold, for the overlay; ImageMagick
# for the crop): the steps of capture_bench at three screen sizes, then the
# running program on a private Xvfb with openbox, closing with a table of the
# figures against their targets. Prints figures; asserts nothing.
#
#   bench/capture-4k.sh [rounds] [extra captures] [capture_bench runs]   (default 8 8 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# A network namespace of its own: the fixture servers' ports are fixed.
if [ -z "${QY_BENCH_NETNS:-}" ]; then
  exec env QY_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

rounds=${1:-8}
extra=${2:-8}
runs=${3:-10}

# The peers and what the timer is built from, from Debian.
extras=(flameshot imagemagick libxdamage-dev libxtst-dev)
missing=()
for p in "${extras[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

QY_JOBS=${QY_JOBS:-3} "$root/scripts/build" test
cmake --build "$root/build/test" --target capture_bench --parallel "${QY_JOBS:-3}"

work=$(mktemp -d "${TMPDIR:-/tmp}/qy-capture-4k.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 -o "$work/overlay_timer" "$root/bench/overlay_timer.c" -lX11 -lXtst -lXdamage

echo "== capture steps (capture_bench, median of $runs runs; ImageMagick does the same crop)"
"$root/build/test/capture_bench" "$runs" | tee "$work/capture_bench.txt"
# The last size is 3840x2160: its press to "capture-start" goes into the summary.
press_to_start=$(awk '/press to capture-start/ { v = $4 } END { print v }' "$work/capture_bench.txt")

Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '[0-9]' "$work/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
openbox --sm-disable </dev/null >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

echo
echo "== the running program (build/test) against Flameshot"
QY_OVERLAY_TIMER="$work/overlay_timer" QY_PRESS_TO_START_MS="$press_to_start" "$root/scripts/session" node "$root/bench/capture-4k.mjs" "$rounds" "$extra"
