#!/bin/sh
# Regenerates the committed pictures under resource/ (not part of the build).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -std=c++20 -O1 -fPIC -o "$out/make_images" "$here/make_images.cpp" \
    $(pkg-config --cflags --libs Qt6Gui)
mkdir -p "$root/resource/img" "$root/resource/messagebox/icons"
"$out/make_images" -platform offscreen "$root/resource"
