# What the 4K benches share to run the program on a desktop of their own.
# Sourced by bench/*.sh (bash, set -euo pipefail); $root is the repository.

# Runs the calling script again in a network namespace of its own, since the
# fixture servers' ports are fixed: bench_own_netns "$@" before anything else.
bench_own_netns() {
  if [ -z "${QY_BENCH_NETNS:-}" ]; then
    exec env QY_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
}

# A scratch directory in $work and the background processes in $pids, both
# gone when the script exits: bench_work NAME.
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/qy-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# A private Xvfb at WIDTHxHEIGHT with openbox on it, exported as DISPLAY:
# bench_desktop 3840x2160.
bench_desktop() {
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp 3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do grep -q '[0-9]' "$work/display" 2>/dev/null && break; sleep 0.1; done
  export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
  # openbox gives up on a display that does not answer yet.
  for _ in $(seq 200); do timeout 5 xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  # The window manager: without one the overlay and the popup are placed differently.
  local _try
  for _try in 1 2 3; do
    openbox --sm-disable </dev/null >>"$work/openbox.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do bench_wm_up && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.1; done
    bench_wm_up && break
  done
  bench_wm_up || { echo "openbox did not take over $DISPLAY:" >&2; cat "$work/openbox.log" >&2; exit 1; }
}
bench_wm_up() { timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
