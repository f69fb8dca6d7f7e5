#!/usr/bin/env bash
# Runs a command in a world of its own: a throw-away HOME with its XDG data,
# config, cache and runtime folders, a private D-Bus session and a fresh
# keyring unlocked with the tests' password. The tests then neither read nor
# write the user's files or keyring, and what those hold (a login keyring of
# another password, say) cannot make them fail.
#
#   isolated_session.sh [--protect-home] <command> [args...]
#
# --protect-home also makes the real HOME read-only for the command, in a
# mount namespace of its own, so a test that still writes there fails on the
# spot, and gives it a network of its own with only a loopback: a model
# server, a database or another checkout's tests listening on this machine's
# 127.0.0.1 can neither answer the tests nor take their ports. Where the
# system allows no such namespaces the command runs without them, and the
# caller's listing check is what catches a write.
# DISPLAY is unset so nothing can prompt.
set -euo pipefail

protect=0
if [ "${1:-}" = "--protect-home" ]; then
  protect=1
  shift
fi
[ "$#" -gt 0 ] || { echo "usage: isolated_session.sh [--protect-home] <command> [args...]" >&2; exit 2; }

if [ "$protect" = 1 ] && [ -z "${KM_ISOLATED_HOME_PROTECTED:-}" ] && [ -n "${HOME:-}" ] && [ -d "$HOME" ]; then
  real_home="$(cd "$HOME" && pwd -P)"
  project="$(cd "$(dirname "$0")/../.." && pwd -P)"
  # What stays writable inside a read-only HOME: the checkout (its build
  # folder among it), the working folder, the temporary folder and whatever
  # KM_ISOLATED_WRITABLE lists (colon-separated).
  keep=("$project" "$(pwd -P)")
  [ -n "${TMPDIR:-}" ] && [ -d "$TMPDIR" ] && keep+=("$(cd "$TMPDIR" && pwd -P)")
  IFS=: read -r -a extra <<< "${KM_ISOLATED_WRITABLE:-}"
  for p in "${extra[@]}"; do [ -d "$p" ] && keep+=("$(cd "$p" && pwd -P)"); done
  # Root makes a mount namespace directly; anyone else through a user
  # namespace in which they are root (files stay theirs outside).
  ns=(unshare -m -n --propagation private)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r -m -n --propagation private)
  if "${ns[@]}" ip link set lo up 2>/dev/null; then
    export KM_ISOLATED_HOME_PROTECTED="$real_home"
    # A second view of HOME, taken before it turns read-only, is where the
    # writable folders are bound back from.
    exec "${ns[@]}" bash -c '
      self="$1"; home="$2"; n="$3"; shift 3
      ip link set lo up || exit 97
      view="$(mktemp -d /tmp/km-home-view-XXXXXX)" || exit 97
      mount --bind "$home" "$view" && mount --bind "$home" "$home" && mount -o remount,bind,ro "$home" "$home" || exit 97
      for ((i = 0; i < n; i++)); do
        p="$1"; shift
        case "$p/" in
          "$home"/*) [ "$p" = "$home" ] || mount --bind "$view${p#"$home"}" "$p" || exit 97 ;;
        esac
      done
      umount "$view"; rmdir "$view"
      exec bash "$self" "$@"' bash "$0" "$real_home" "${#keep[@]}" "${keep[@]}" "$@"
  fi
  echo "isolated_session: no mount and network namespace here; the real HOME stays writable and the loopback shared" >&2
fi

world="$(mktemp -d "${TMPDIR:-/tmp}/km-world-XXXXXX")"
# The desktop portal a browser wakes on the session bus mounts its document
# store at $XDG_RUNTIME_DIR/doc and may still hold it when the bus is gone:
# unmount it (lazily), then remove the world. What cannot be removed is left
# behind in the machine's temporary folder rather than failing the run whose
# own result is already known.
cleanup() {
  local m
  for m in "$world/run/doc" "$world"/tmp/km-world-*/run/doc; do
    [ -e "$m" ] || continue
    fusermount3 -uz "$m" 2>/dev/null || fusermount -uz "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$world" 2>/dev/null || { sleep 1; rm -rf "$world" 2>/dev/null; } || true
}
trap cleanup EXIT

# The build's test list refuses to run without this mark of the world.
export KM_TEST_WORLD="$world"
export HOME="$world/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$world/run"
# Every test's temporary folders live in the world too, so what a test leaves
# behind (a browser round's vault, a failed run's fixtures) goes with it
# instead of piling up in the machine's /tmp run after run.
export TMPDIR="$world/tmp"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

# The keyring password the credential-store tests expect; the daemon makes
# the login keyring in the throw-away data folder at its first unlock.
set +e
dbus-run-session -- bash -c '
  eval "$(printf %s km-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export KM_TEST_SECRET_SERVICE=1
  exec "$@"' bash "$@"
rc=$?
set -e
exit "$rc"
