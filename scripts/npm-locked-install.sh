#!/usr/bin/env bash
# Installs a folder's npm packages from its package-lock.json when they are
# missing or do not match it. The install is judged by the lock file's digest,
# recorded beside the packages once they match it (a fresh checkout's file
# times say nothing). A node_modules that is a link into another tree is never
# installed through — npm ci would empty the folder the other tree is using —
# so a link that does not match fails with where to install instead.
#   npm-locked-install.sh <folder> [npm ci options...]
set -euo pipefail
dir="$1"
shift
cd "$dir"
stamp=node_modules/.kestrelmound-lock.sha256
want="$(sha256sum package-lock.json | cut -d' ' -f1)"
install=0
if [ ! -f node_modules/.package-lock.json ]; then
  install=1
elif [ -f "$stamp" ]; then
  [ "$(cat "$stamp")" = "$want" ] || install=1
elif [ package-lock.json -nt node_modules/.package-lock.json ]; then
  install=1
fi
if [ "$install" = 1 ]; then
  if [ -L node_modules ]; then
    echo "npm-locked-install: $dir/node_modules is a link and does not match package-lock.json; install it where it lives" >&2
    exit 1
  fi
  npm ci --no-audit --no-fund --loglevel=error "$@"
fi
[ -L node_modules ] || printf '%s\n' "$want" > "$stamp"
