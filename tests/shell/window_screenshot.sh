#!/usr/bin/env bash
# Opens the real window under a private Xvfb screen, waits until the page has
# loaded, takes a screenshot of the screen and checks that it shows the page
# (the frame's colours inside a 1440 × 900 window) and that the window
# asks for its minimum size; that the application menu's item and its
# accelerator flip advanced mode; then closes it with SIGTERM, which must exit 0.
#   window_screenshot.sh <kestrelmound> <folder for the screenshot>
set -euo pipefail
exe="$1"
out="$2"
mkdir -p "$out"
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number and reports it.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# A fresh vault would open the first-run quick start guide over the page; the
# window is judged on the page itself, so the guide starts marked completed
# (the same settings file the browser scripts write).
mkdir -p "$work/vault"
printf '{\n  "onboarding_completed": true\n}\n' >"$work/vault/.deepseek.secret.json"
KESTRELMOUND_VAULT_ROOT="$work/vault" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  "$exe" 2>"$work/app.log" &
app_pid=$!
for _ in $(seq 600); do
  grep -q "window main shown" "$work/app.log" && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "window main shown" "$work/app.log" || { echo "the window never showed the page"; cat "$work/app.log"; exit 1; }
# Inside the window: the frame's grey-blue rail and its white main panel; outside it
# (x ≥ 1440 or y ≥ 900): the empty black screen. The first paint under
# software rendering can lag the load by a few seconds: poll for it.
pixel() { convert "$out/window.png" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" -crop "1x1+$1+$2" info:; }
page_shown() {
  local r g b
  IFS=, read -r r g b <<<"$(pixel 40 40)"
  [ "$r" -ge 225 ] && [ "$g" -ge 235 ] && [ "$b" -ge 240 ] && [ "$r" -lt "$b" ] && [ "$(pixel 720 450)" = "255,255,255" ]
}
shown=""
for _ in $(seq 60); do
  import -window root "$out/window.png"
  if page_shown; then shown=1; break; fi
  sleep 0.5
done
inside="$(pixel 40 40)"
outside="$(pixel 1500 950)"
echo "pixel inside the window: $inside, outside: $outside"
[ -n "$shown" ] || { echo "the window does not show the page (the frame's rail and main panel)"; cat "$work/app.log"; exit 1; }
[ "$outside" = "0,0,0" ] || { echo "the window is larger than 1440 × 900"; exit 1; }
# The top-level window of 1440 × 900 asks the window manager for its minimum size.
win="$(xwininfo -root -tree | awk '/1440x900\+/ {print $1; exit}')"
[ -n "$win" ] || { echo "no 1440 × 900 window on the screen"; xwininfo -root -tree; exit 1; }
hints="$(xprop -id "$win" WM_NORMAL_HINTS WM_NAME _NET_WM_NAME)"
echo "$hints" | grep -q "minimum size: 1080 by 700" || { echo "no minimum size 1080 × 700: $hints"; exit 1; }
echo "$hints" | grep -q 'kESTRELmOUND / 隼丘' || { echo "unexpected window title: $hints"; exit 1; }
if grep -q "page policy violation" "$work/app.log"; then echo "the page reported a policy violation"; cat "$work/app.log"; exit 1; fi

# The application menu: the page labels its one item in the interface
# language; its accelerator flips advanced mode in the settings file and the
# page marks the item again; the open menu is kept as a screenshot.
settings="$work/vault/.deepseek.secret.json"
wait_log() {
  for _ in $(seq 100); do grep -qF "$1" "$work/app.log" && return 0; sleep 0.1; done
  echo "no log line: $1"; cat "$work/app.log"; exit 1
}
advanced_is() { grep -Eq "\"advanced_mode\": *$1" "$settings"; }
wait_log "menu item toggle_advanced_mode labelled 进阶模式"
xdotool windowfocus --sync "$win"
xdotool key --clearmodifiers ctrl+shift+a
wait_log "menu item toggle_advanced_mode chosen"
wait_log "menu item toggle_advanced_mode labelled 进阶模式, checked"
advanced_is true || { echo "the accelerator did not turn advanced mode on"; cat "$settings"; exit 1; }
[ "$(grep -c "menu item toggle_advanced_mode chosen" "$work/app.log")" -eq 1 ] || { echo "the page also took the accelerator"; exit 1; }
# The menu opened with the mouse, its item chosen with the keyboard: off again.
xdotool mousemove --window "$win" 20 10 click 1
sleep 1
import -window root "$out/menu.png"
xdotool key Down Return
for _ in $(seq 50); do advanced_is false && break; sleep 0.1; done
advanced_is false || { echo "the menu item did not turn advanced mode off"; cat "$settings"; exit 1; }

kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || { echo "kestrelmound exited with $status after SIGTERM"; cat "$work/app.log"; exit 1; }
echo "window test passed; screenshot at $out/window.png"
