#!/usr/bin/env bash
# Runs every test suite (the back end's CTest suites, the front end's and the
# browser tests) in a world of their own: a throw-away HOME and XDG folders,
# a private session bus and a fresh unlocked keyring, with the real HOME
# read-only and a loopback of their own where the system allows it. Extra arguments go to ctest
# (`-R <pattern>`); JOBS limits how many tests run at once.
#   run-tests.sh [build-folder] [ctest arguments...]
set -euo pipefail
build="${1:-build}"
[ "$#" -gt 0 ] && shift
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

# Where no mount namespace can make HOME read-only, a listing taken before
# and after is what tells that a test wrote there (the build's own caches
# aside).
listing() {
  [ -n "${HOME:-}" ] && [ -d "$HOME" ] || return 0
  find "$HOME" -xdev \( -path "$HOME/.cache" -o -path "$HOME/.npm" \) -prune -o -printf '%P\t%s\t%T@\n' 2>/dev/null | LC_ALL=C sort
}
protected=0
if unshare -m -n ip link set lo up 2>/dev/null || unshare -r -m -n ip link set lo up 2>/dev/null; then protected=1; fi
[ "$protected" = 1 ] || before="$(listing)"

set +e
bash tests/test_support/isolated_session.sh --protect-home \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
rc=$?
set -e

if [ "$protected" = 0 ]; then
  after="$(listing)"
  if [ "$before" != "$after" ]; then
    echo "run-tests: the tests changed the real HOME ($HOME):" >&2
    diff <(echo "$before") <(echo "$after") | head -40 >&2 || true
    [ "$rc" = 0 ] && rc=1
  fi
fi
exit "$rc"
