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
source "$root/bench/lib/desktop.sh"
bench_own_netns "$@"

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

bench_work capture-4k
cc -O2 -o "$work/overlay_timer" "$root/bench/overlay_timer.c" -lX11 -lXtst -lXdamage

echo "== capture steps (capture_bench, median of $runs runs; ImageMagick does the same crop)"
"$root/build/test/capture_bench" "$runs" | tee "$work/capture_bench.txt"
# The last size is 3840x2160: its press to "capture-start" goes into the summary.
press_to_start=$(awk '/press to capture-start +[0-9]/ { v = $4 } END { print v }' "$work/capture_bench.txt")
after_pause=$(awk '/press to capture-start, after a pause +[0-9]/ { v = $8 } END { print v }' "$work/capture_bench.txt")

bench_desktop 3840x2160

echo
echo "== the running program (build/test) against Flameshot"
QY_OVERLAY_TIMER="$work/overlay_timer" QY_PRESS_TO_START_MS="$press_to_start" QY_PRESS_TO_START_AFTER_PAUSE_MS="$after_pause" "$root/scripts/session" node "$root/bench/capture-4k.mjs" "$rounds" "$extra"
