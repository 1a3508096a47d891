#!/usr/bin/env bash
# Saves a PNG of the main window on each page (and of the windows the pages open) with a
# seeded archive, under a display of its own, then the search page with cards, a comment window
# and a batch export's progress window from seeded scenes. The pictures go outside the repository.
# Usage: scripts/screenshots.sh [OUTPUT_DIR]   (default: /tmp/quillbrook-screenshots)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
out="${1:-/tmp/quillbrook-screenshots}"

if [ ! -f "$build/build.ninja" ]; then
  "$root/scripts/install.sh" "$build"
else
  cmake --build "$build" -j2 --target qb_screenshots qb_shots_search dbserver_mongod qb_provision qb_resources
fi

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  break
done
[ -n "$xvfb_pid" ] || { echo "no free X display between :90 and :120" >&2; exit 1; }
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done

rm -rf "$out"
"$build/tests/qb_screenshots" "$out"
"$root/scripts/setup-app.sh" "$build/app" "$build/test-workspace" >/dev/null
"$build/tests/qb_shots_search" "$out"
echo "Screenshots in $out"
