# shellcheck shell=bash
# The desktop the shell's integration and end-to-end tests run in: an X display
# (Xvfb and openbox when there is none, or when QY_TEST_HEADLESS=1), always a
# private D-Bus session, and a Secret Service whose keyring is unlocked.
# session_start exports DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR;
# session_stop ends exactly the processes session_start began. Sourced.

session_dir=""
session_pids=()

_session_fail() {
  printf 'session: %s\n' "$*" >&2
  local f
  for f in "$session_dir"/*.log; do
    [ -s "$f" ] && { printf -- '--- %s\n' "${f##*/}" >&2; tail -n 20 "$f" >&2; }
  done
  session_stop
  return 1
}

# Polls a command every 0.1 s for up to $1 seconds, giving up early when the
# process it waits for (the last one started) has died.
_session_wait() {
  local seconds=$1 i pid=${session_pids[-1]}
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

_session_has_secrets() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

_session_start_x() {
  # -displayfd lets the server pick a free display number itself, so parallel
  # runs on one machine never race for :99.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$session_dir/display" \
    </dev/null >"$session_dir/xvfb.log" 2>&1 &
  session_pids+=($!)
  _session_wait 20 grep -q '[0-9]' "$session_dir/display" || { _session_fail "Xvfb did not start"; return 1; }
  DISPLAY=":$(tr -dc '0-9' <"$session_dir/display")"
  export DISPLAY
  unset WAYLAND_DISPLAY

  # A window manager, so that decorations, focus and _NET_ACTIVE_WINDOW behave
  # as on a desktop.
  openbox --sm-disable </dev/null >"$session_dir/openbox.log" 2>&1 &
  session_pids+=($!)
  _session_wait 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { _session_fail "openbox did not take over $DISPLAY"; return 1; }
}

_session_start_keyring() {
  # A keyring without a password is kept in plain text and is never locked,
  # so nothing has to type a password into it. It lives in the session's own
  # directory, far from any real keyring of this user.
  local keyrings="$session_dir/keyring-data/keyrings"
  mkdir -p "$keyrings"
  chmod 700 "$session_dir/keyring-data" "$keyrings"
  printf 'login' >"$keyrings/default"
  printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
    >"$keyrings/login.keyring"
  chmod 600 "$keyrings/login.keyring"

  XDG_DATA_HOME="$session_dir/keyring-data" gnome-keyring-daemon --foreground --components=secrets \
    </dev/null >"$session_dir/keyring.log" 2>&1 &
  session_pids+=($!)
  _session_wait 20 _session_has_secrets || { _session_fail "gnome-keyring-daemon did not take the Secret Service name"; return 1; }

  # Prove the keyring takes and gives back a secret before any test relies on it.
  local got=""
  if printf 'ok' | secret-tool store --label 'quillory session check' quillory-session check >/dev/null 2>&1; then
    got=$(secret-tool lookup quillory-session check 2>/dev/null)
  fi
  [ "$got" = ok ] || { _session_fail "the Secret Service does not store secrets"; return 1; }
  secret-tool clear quillory-session check >/dev/null 2>&1 || true
}

session_start() {
  session_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillory-session.XXXXXX")
  mkdir -m 700 "$session_dir/runtime"
  export XDG_RUNTIME_DIR="$session_dir/runtime"

  if [ -z "${DISPLAY:-}" ] || [ "${QY_TEST_HEADLESS:-}" = 1 ]; then
    _session_start_x || return 1
  elif ! xdpyinfo >/dev/null 2>&1; then
    _session_fail "cannot open the X display \"$DISPLAY\" (unset DISPLAY or set QY_TEST_HEADLESS=1 to test on Xvfb)"
    return 1
  fi

  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$session_dir/bus" \
    </dev/null >"$session_dir/dbus.log" 2>&1 &
  session_pids+=($!)
  _session_wait 20 grep -q . "$session_dir/bus" || { _session_fail "dbus-daemon did not start"; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$session_dir/bus")
  export DBUS_SESSION_BUS_ADDRESS

  _session_start_keyring || return 1
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
  printf 'session: DISPLAY=%s, private D-Bus session, unlocked keyring\n' "$DISPLAY"
}

# Ends what session_start began, newest first, and removes its directory.
session_stop() {
  local i pid
  for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
    pid=${session_pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  session_pids=()
  [ -n "$session_dir" ] && rm -rf "$session_dir"
  session_dir=""
}
