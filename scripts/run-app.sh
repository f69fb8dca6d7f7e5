#!/usr/bin/env bash
# Opens the app on the default vault: the window when a display is present,
# otherwise the browser host, which prints the address to open.
set -euo pipefail
build="${1:-build}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/kestrelmound" "${@:2}"
fi
echo "run: no display; serving the page for a browser instead (Ctrl-C ends it)"
exec "$build/kestrelmound" --serve "${@:2}"
