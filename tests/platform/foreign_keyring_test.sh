#!/usr/bin/env bash
# The credential-store tests run beside a user whose login keyring has
# another password (the state of any desktop that ever unlocked one): the
# tests' own world must keep them from opening it, and that user's home must
# be the same afterwards, file for file.
#   foreign_keyring_test.sh <test_platform binary>
set -euo pipefail
tests="$1"
here="$(cd "$(dirname "$0")" && pwd)"
isolate="$here/../test_support/isolated_session.sh"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/km-foreign-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# The user's home, with a login keyring made by the daemon itself under a
# password the tests do not know, and a secret in it.
user="$tmp/user-home"
mkdir -p "$user/.local/share" "$tmp/run"
chmod 700 "$tmp/run"
HOME="$user" XDG_DATA_HOME="$user/.local/share" XDG_RUNTIME_DIR="$tmp/run" DISPLAY= \
  dbus-run-session -- bash -c '
    eval "$(printf %s not-the-test-password | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
    printf %s users-own | secret-tool store --label=mine app kestrelmound-foreign-check' 2>/dev/null
keyring="$user/.local/share/keyrings/login.keyring"
[ -f "$keyring" ] || { echo "FAIL: the daemon made no login keyring in the user's home"; exit 1; }

listing() { (cd "$user" && find . -printf '%P\t%s\t%T@\n' | LC_ALL=C sort); }
before="$(listing)"
sum_before="$(sha256sum "$keyring")"

# What `make test` does, with that user's HOME as the real one.
env -u KM_ISOLATED_HOME_PROTECTED -u KM_TEST_SECRET_SERVICE HOME="$user" XDG_DATA_HOME="$user/.local/share" \
  XDG_CONFIG_HOME="$user/.config" XDG_RUNTIME_DIR="$tmp/run" \
  bash "$isolate" --protect-home "$tests" --gtest_filter='CredentialStore.SecretService*' --gtest_brief=1 >"$tmp/out" 2>&1 || {
  cat "$tmp/out"; echo "FAIL: the keyring tests failed beside a foreign login keyring"; exit 1; }
grep -q "SKIPPED" "$tmp/out" && { cat "$tmp/out"; echo "FAIL: the keyring tests were skipped"; exit 1; }

[ "$(listing)" = "$before" ] || {
  diff <(echo "$before") <(listing) || true; echo "FAIL: the user's home changed"; exit 1; }
[ "$(sha256sum "$keyring")" = "$sum_before" ] || { echo "FAIL: the user's login keyring changed"; exit 1; }
echo "ok: the keyring tests passed in their own world; the user's home and keyring are unchanged"
