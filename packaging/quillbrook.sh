#!/bin/sh
# Starts 墨舟. The browser it drives lives in the user's workspace; on Debian that is the
# system's Chromium, linked into the workspace when it is not there yet.
app="${QB_APP_DIR:-/opt/quillbrook}"

# Started from a menu there is no terminal: a failure is shown in a box as well, with the
# first dialog program the desktop has.
fail() {
  message="墨舟 无法启动: $1"
  echo "$message" >&2
  if command -v zenity >/dev/null 2>&1; then
    zenity --error --title="墨舟" --no-wrap --text="$message" >/dev/null 2>&1 && exit 1
  fi
  if command -v kdialog >/dev/null 2>&1; then
    kdialog --title "墨舟" --error "$message" >/dev/null 2>&1 && exit 1
  fi
  if command -v xmessage >/dev/null 2>&1; then
    xmessage -center -title "墨舟" "$message" >/dev/null 2>&1 && exit 1
  fi
  exit 1
}

[ -d "$app" ] || fail "找不到程序目录 $app"
[ -f "$app/quillbrook" ] || fail "找不到程序 $app/quillbrook，请重新安装墨舟"
[ -x "$app/quillbrook" ] || fail "程序 $app/quillbrook 不可执行，请重新安装墨舟"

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

# A workspace that cannot take the link (read-only, not a folder) is the program's to report:
# it says why in its own window.
if [ ! -e "$ws/chrome-linux64/chrome" ] && [ -x /usr/bin/chromium ]; then
  { mkdir -p "$ws/chrome-linux64" && ln -sfn /usr/bin/chromium "$ws/chrome-linux64/chrome"; } 2>/dev/null ||
    echo "墨舟: 无法在工作目录 $ws 中链接浏览器" >&2
fi
exec "$app/quillbrook" "$@"
