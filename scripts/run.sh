#!/usr/bin/env bash
# Installs the dependencies, builds, lays out the application directory and the workspace that
# the program will use, and starts the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
"$root/scripts/install.sh" "$build"
# The program's own answer (its settings file, else the default in the user's home), not $HOME.
workspace="$("$build/app/bin/qb-workspace")"
"$root/scripts/setup-app.sh" "$build/app" "$workspace"
exec "$build/app/quillbrook"
