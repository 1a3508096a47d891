#!/usr/bin/env bash
# Puts the database server and ChromeDriver into the application directory's bin/. Given a
# workspace (tests and benchmarks), also links Debian's Chromium into it and provisions its
# database user; the program itself does that on its first start in a new workspace.
# Usage: scripts/setup-app.sh APP_DIR [WORKSPACE]
set -euo pipefail
app="$1"
ws="${2:-}"
mkdir -p "$app/bin"

# A real mongod placed there by the user wins over ours. Our own copy is recognised by the
# checksum noted when it was made, so a rebuilt server replaces it.
marker="$app/bin/.mongod.bundled.sha256"
if [ -x "$app/bin/mongod.bundled" ]; then
  ours=0
  if [ ! -e "$app/bin/mongod" ]; then
    ours=1
  elif [ -f "$marker" ] && [ "$(sha256sum <"$app/bin/mongod" | cut -d' ' -f1)" = "$(cat "$marker")" ]; then
    ours=1
  fi
  if [ "$ours" = 1 ]; then
    cp -f "$app/bin/mongod.bundled" "$app/bin/mongod.tmp"
    mv -f "$app/bin/mongod.tmp" "$app/bin/mongod"
    sha256sum <"$app/bin/mongod" | cut -d' ' -f1 >"$marker"
  fi
fi
[ -e "$app/bin/chromedriver" ] || ln -sf /usr/bin/chromedriver "$app/bin/chromedriver"
[ -n "$ws" ] || exit 0

mkdir -p "$ws/chrome-linux64" "$ws/data/mongo" "$ws/log"
[ -e "$ws/chrome-linux64/chrome" ] || ln -sf /usr/bin/chromium "$ws/chrome-linux64/chrome"
if [ -x "$app/bin/mongod" ] && [ -x "$app/bin/qb-provision" ]; then
  "$app/bin/qb-provision" --mongod "$app/bin/mongod" --dbpath "$ws/data/mongo"
fi
