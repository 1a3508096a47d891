#!/bin/sh
# Starts 墨舟. The browser it drives lives in the user's workspace; on Debian that is the
# system's Chromium, linked into the workspace when it is not there yet.
set -e
app="${QB_APP_DIR:-/opt/quillbrook}"

# The workspace as the program finds it: the program's own answer (its settings file, else
# ~/quillbrook), with a plain reading of the settings file when that helper is missing.
ws=""
if [ -x "$app/bin/qb-workspace" ]; then
  ws="$("$app/bin/qb-workspace" 2>/dev/null)" || ws=""
fi
if [ -z "$ws" ]; then
  home="$(getent passwd "$(id -u)" | cut -d: -f6)"
  [ -n "$home" ] || home="$HOME"
  ws="$home/quillbrook"
  for settings in "$home/.quillbrook/setting.json" "$home/.quillbrook.json"; do
    [ -f "$settings" ] || continue
    found="$(sed -n 's/^ *"workspace": *"\(.*\)", *$/\1/p' "$settings" | head -n 1 |
      sed 's/\\"/"/g; s/\\\\/\\/g')"
    [ -n "$found" ] && ws="$found"
    break
  done
fi

if [ ! -e "$ws/chrome-linux64/chrome" ] && [ -x /usr/bin/chromium ]; then
  mkdir -p "$ws/chrome-linux64"
  ln -sfn /usr/bin/chromium "$ws/chrome-linux64/chrome"
fi
exec "$app/quillbrook"
