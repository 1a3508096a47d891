#!/usr/bin/env bash
# The written rules the compiler does not keep: every C++ file formatted by .clang-format, and
# no include that reaches a layer its folder does not link (src/*/CMakeLists.txt). Prints each
# breach and exits 1 if there is any.
# Usage: scripts/check-rules.sh [ROOT]   (default: this checkout)
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$root" || exit 2
status=0

# What each folder of src/ may include besides itself; keep in step with the link lines.
declare -A allowed=(
  [core]=""
  [files]="core"
  [store]="core"
  [capture]="core files store"
  [media]="core"
  [export]="core media files"
  [jobs]="core files store capture media export"
  [desktop]="core"
  [ui]="core files store capture media export jobs desktop"
  [cli]="core files store capture media export jobs desktop ui"
  [tools]="core store"
)
layers="core files store capture media export jobs desktop ui cli tools"

sources() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) -not -path '*/node_modules/*' 2>/dev/null |
    sort
}

# Formatting.
mapfile -t files < <(sources src dbserver tests bench)
if [ ${#files[@]} -gt 0 ]; then
  unformatted="$(clang-format --dry-run "${files[@]}" 2>&1 | grep ': warning:' |
    sed -E 's/:[0-9]+:[0-9]+: warning:.*//' | sort -u)"
  if [ -n "$unformatted" ]; then
    echo "not formatted by clang-format (run clang-format -i on them):"
    sed 's/^/  /' <<<"$unformatted"
    status=1
  fi
fi

# Layering: src/<layer>/ may include only its own headers and those of the layers it links;
# the database server stands apart from src/ altogether.
for layer in $layers; do
  [ -d "src/$layer" ] || continue
  while IFS= read -r hit; do
    file="${hit%%:*}"
    target="$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")"
    [ "$target" = "$layer" ] && continue
    case " $layers " in *" $target "*) ;; *) continue ;; esac
    case " ${allowed[$layer]} " in *" $target "*) continue ;; esac
    echo "$file: src/$layer may not include $target/ (not on its link line)"
    status=1
  done < <(grep -rnE '^\s*#\s*include "[a-z_]+/' "src/$layer" | sed -E 's/^([^:]+):[0-9]+:/\1:/')
done
if [ -d dbserver ]; then
  while IFS= read -r hit; do
    echo "${hit%%:*}: the database server may not include the program's headers"
    status=1
  done < <(grep -rnE '^\s*#\s*include "(core|files|store|capture|media|export|jobs|desktop|ui|cli)/' dbserver \
    --include='*.cpp' --include='*.h' | grep -v node_modules)
fi

# Every C++ source is named in the CMakeLists.txt of its folder or of a folder above it: the
# source lists are written out, so a new file that nobody added would otherwise sit unbuilt.
while IFS= read -r file; do
  dir="$(dirname "$file")"
  listed=0
  while :; do
    name="${file#"$dir"/}"
    if [ -f "$dir/CMakeLists.txt" ] &&
      grep -qE -- "(^|[[:space:](])${name//./\\.}([[:space:]),]|$)" "$dir/CMakeLists.txt"; then
      listed=1
      break
    fi
    [ "$dir" = . ] && break
    dir="$(dirname "$dir")"
  done
  if [ "$listed" -eq 0 ]; then
    echo "$file: not named in any CMakeLists.txt above it (it would not be built)"
    status=1
  fi
done < <(find src dbserver tests bench -type f -name '*.cpp' -not -path '*/node_modules/*' \
  2>/dev/null | sed 's|^\./||' | sort)

exit $status
