#!/usr/bin/env bash
# Installs the dependencies, builds, lays out the application directory and the default
# workspace, and starts the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
"$root/scripts/install.sh" "$build"
"$root/scripts/setup-app.sh" "$build/app" "$HOME/quillbrook"
exec "$build/app/quillbrook"
