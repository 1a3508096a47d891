#!/usr/bin/env bash
# Builds the program and its Debian package with CPack. The .deb lands in the build directory;
# install it with: sudo apt-get install ./build/quillbrook_<version>_<arch>.deb
# (or dpkg -i followed by apt-get -f install), then start 墨舟 from the menu or as `quillbrook`.
# Usage: scripts/package.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  "$root/scripts/install.sh" "$build"
else
  cmake --build "$build" -j2 --target quillbrook dbserver_mongod qb_provision qb_resources
fi
(cd "$build" && cpack -G DEB)
ls -1 "$build"/quillbrook_*.deb
