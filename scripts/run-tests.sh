#!/usr/bin/env bash
# Runs every test suite: the back end's CTest suites (the credential-store
# tests inside a private session bus with an unlocked keyring).
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# A private session bus and an unlocked keyring so the Secret Service backend
# is exercised for real; DISPLAY is unset so nothing can prompt.
unset DISPLAY
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(echo -n km-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export KM_TEST_SECRET_SERVICE=1
  ctest --test-dir "'"$build"'" --output-on-failure -j "$(nproc)"
'
