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
bash "$root/scripts/npm-locked-install.sh" "$root/frontend"
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir
