#!/usr/bin/env bash
# Installs the dependencies, builds, lays out the application directory and starts the program
# through the same launcher the Debian package installs (it links Debian's Chromium into the
# workspace). The program's first start creates the workspace and its database.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
"$root/scripts/install.sh" "$build"
"$root/scripts/setup-app.sh" "$build/app"
QB_APP_DIR="$build/app" exec "$root/packaging/quillbrook.sh"
