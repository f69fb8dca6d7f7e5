#!/usr/bin/env bash
# Opens the app on the default vault.
set -euo pipefail
build="${1:-build}"
exec "$build/kestrelmound" "${@:2}"
