#!/usr/bin/env bash
# Builds the web front end into the folder given (a build folder's own copy),
# installing its npm packages from package-lock.json first when they are
# missing or older than the lock file. Called by CMake; one build at a time.
set -euo pipefail
out="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/frontend"

if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "build-frontend: Node.js 20.19 or later is needed (found $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# Several build folders share frontend/node_modules: serialise installs and builds.
exec 9>"$root/frontend/.build.lock"
flock 9
# The install is judged by the lock file's digest (a fresh checkout's file
# times say nothing), recorded beside the packages once they match it.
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
    # npm ci would empty the linked folder, which another tree is using.
    echo "build-frontend: frontend/node_modules is a link and does not match package-lock.json; install it where it lives" >&2
    exit 1
  fi
  npm ci --no-audit --no-fund --loglevel=error
fi
[ -L node_modules ] || printf '%s\n' "$want" > "$stamp"
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir
