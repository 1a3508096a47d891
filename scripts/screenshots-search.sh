#!/usr/bin/env bash
# Screenshots of the search page with cards, a topic's comment window and a batch export's
# progress window, each from a seeded scene on the bundled database server. Needs no display.
# Usage: scripts/screenshots-search.sh [OUT_DIR]   (default: build/screenshots)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
out="${1:-$build/screenshots}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target qb_shots_search dbserver_mongod qb_provision
"$root/scripts/setup-app.sh" "$build/app" "$build/test-workspace" >/dev/null
QT_QPA_PLATFORM=offscreen "$build/tests/qb_shots_search" "$out"
