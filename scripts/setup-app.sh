#!/usr/bin/env bash
# Puts the database server and ChromeDriver into the application directory's bin/, links
# Debian's Chromium into the workspace, and provisions the workspace's database user.
# Usage: scripts/setup-app.sh APP_DIR WORKSPACE
set -euo pipefail
app="$1"
ws="$2"
mkdir -p "$app/bin" "$ws/chrome-linux64" "$ws/data/mongo" "$ws/log"

# A real mongod placed there by the user wins over ours.
if [ ! -e "$app/bin/mongod" ] || cmp -s "$app/bin/mongod.bundled" "$app/bin/mongod" 2>/dev/null; then
  if [ -x "$app/bin/mongod.bundled" ]; then
    cp -f "$app/bin/mongod.bundled" "$app/bin/mongod"
  fi
fi
[ -e "$app/bin/chromedriver" ] || ln -sf /usr/bin/chromedriver "$app/bin/chromedriver"
[ -e "$ws/chrome-linux64/chrome" ] || ln -sf /usr/bin/chromium "$ws/chrome-linux64/chrome"

if [ -x "$app/bin/mongod" ] && [ -x "$app/bin/qb-provision" ]; then
  "$app/bin/qb-provision" --mongod "$app/bin/mongod" --dbpath "$ws/data/mongo"
fi
