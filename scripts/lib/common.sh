# shellcheck shell=bash
# Shared by scripts/build, run and test: where things are and how the two
# halves of Quillory get built. Sourced, never run.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
web="$root/apps/desktop/web"
dist="$root/apps/desktop/dist"
# QY_JOBS holds a build to fewer jobs when several share one machine.
njobs=${QY_JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf '==> %s\n' "$*"; }
die() {
  printf '%s\n' "$*" >&2
  exit 1
}

# A fingerprint of everything the page build reads: names, sizes and
# modification times, so an edit, a new file or a deletion all change it.
# Ignored files (dependencies, test output) do not count.
pages_fingerprint() {
  (
    cd "$web" || exit 1
    {
      if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard | xargs -0 -r stat -c '%n %s %Y' 2>/dev/null
      else
        find . \( -name node_modules -o -name '.pagetest-*' -o -name .bench-dist \) -prune -o -type f -printf '%P %s %T@\n'
      fi
      stat -c '%n %s %Y' package-lock.json 2>/dev/null
    } | LC_ALL=C sort | sha256sum | cut -d' ' -f1
  )
}

# Where a build kind's pages go: the app embeds apps/desktop/dist/, the test
# build its own pages (talking to the local fixtures) from build/test-dist/.
pages_dir() {
  case "$1" in
    test) printf '%s\n' "$root/build/test-dist" ;;
    *) printf '%s\n' "$dist" ;;
  esac
}

# One value of the test build's page settings (apps/desktop/web/.env.e2e).
e2e_setting() {
  local value
  value=$(sed -n "s/^$1=//p" "$web/.env.e2e" | tail -n 1)
  [ -n "$value" ] || die "build: $1 is not set in $web/.env.e2e"
  printf '%s\n' "$value"
}

# Builds the pages of a build kind, skipping the work when no source changed
# since the last successful build and its output is still there.
build_pages() {
  local kind=${1:-app}
  [ -f "$web/package.json" ] || die "build: $web/package.json is missing, so there are no pages to build"
  local out stamp now script=build
  out=$(pages_dir "$kind")
  stamp="$root/build/.pages-fingerprint"
  if [ "$kind" = test ]; then
    stamp="$root/build/.pages-e2e-fingerprint"
    script=build:e2e
  fi
  now=$(pages_fingerprint)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$now" ] && compgen -G "$out/*.html" >/dev/null; then
    say "pages ($kind): up to date"
    return 0
  fi
  say "pages ($kind): building"
  (cd "$web" && npm run "$script")
  mkdir -p "$root/build"
  printf '%s\n' "$now" >"$stamp"
}

# The test build's second executable, quillory-update, carries the local
# release feed's endpoint (tests/fixtures/release) and a throwaway Minisign
# key, made once and kept beside the builds; the end-to-end update tests sign
# their releases with its secret half.
update_feed_origin=https://127.0.0.1:47813
test_update_key() {
  local dir="$root/build/update-key"
  if [ ! -f "$dir/quillory.pub" ] || [ ! -f "$dir/quillory.key" ]; then
    mkdir -p "$dir"
    rm -f "$dir/quillory.pub" "$dir/quillory.key"
    minisign -G -W -p "$dir/quillory.pub" -s "$dir/quillory.key" >/dev/null
  fi
  base64 -w0 "$dir/quillory.pub"
}

# Configures build/<kind> once (again only when its options change) and
# builds it; Ninja takes care of what is already up to date.
build_shell() {
  local kind=$1 dir="$root/build/$1"
  local -a args=(-G Ninja)
  case "$kind" in
    app)
      # A release build is given its update feed and key, and its version
      # when not the project's, by the caller (README).
      args+=(-DCMAKE_BUILD_TYPE=Release -DQUILLORY_TEST_AUTOMATION=OFF -DQUILLORY_WERROR=OFF -DQUILLORY_BUILD_TESTS=OFF
        "-DQUILLORY_UPDATER_ENDPOINT=${QUILLORY_UPDATER_ENDPOINT:-}"
        "-DQUILLORY_UPDATER_PUBLIC_KEY=${QUILLORY_UPDATER_PUBLIC_KEY:-}"
        "-DQUILLORY_VERSION=${QUILLORY_VERSION:-}")
      ;;
    test)
      args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_TEST_AUTOMATION=ON -DQUILLORY_WERROR=ON -DQUILLORY_BUILD_TESTS=ON
        "-DQUILLORY_DIST_DIR=$(pages_dir test)"
        "-DQUILLORY_API_ORIGIN=$(e2e_setting VITE_API_ORIGIN)"
        "-DQUILLORY_AUTH_ORIGIN=$(e2e_setting VITE_AUTH_ORIGIN)")
      if command -v minisign >/dev/null; then
        args+=("-DQUILLORY_TEST_UPDATER_ENDPOINT=$update_feed_origin/latest.json"
          "-DQUILLORY_TEST_UPDATER_PUBLIC_KEY=$(test_update_key)")
      fi
      ;;
    *) die "build: unknown build kind \"$kind\" (expected app or test)" ;;
  esac
  local stamp="$dir/.quillory-configure"
  if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${args[*]}" ]; then
    say "shell ($kind): configuring"
    cmake -S "$root/apps/desktop" -B "$dir" "${args[@]}"
    printf '%s\n' "${args[*]}" >"$stamp"
  fi
  say "shell ($kind): building"
  cmake --build "$dir" --parallel "$njobs"
}

# WebKitGTK refuses to start its sandboxed web processes as root, and root has
# no accessibility bus to talk to. A normal user keeps both.
export_root_webkit_env() {
  if [ "$(id -u)" -eq 0 ]; then
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 NO_AT_BRIDGE=1
  fi
}
