#!/usr/bin/env bash
# The rules check must pass a tidy tree and catch a planted bad include, a planted unformatted
# line and a source no CMakeLists.txt names, naming the file each time.
set -uo pipefail
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$source_root/scripts/check-rules.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A small tree laid out like the real one.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/core" "$work/tree/src/export" "$work/tree/src/ui" "$work/tree/dbserver/engine"
  cp "$source_root/.clang-format" "$work/tree/"
  printf '#pragma once\n\nint answer();\n' >"$work/tree/src/core/a.h"
  printf '#include "core/a.h"\n\nint twice() { return 2 * answer(); }\n' >"$work/tree/src/export/b.cpp"
  printf '#include "core/a.h"\n#include "export/b.h"\n' >"$work/tree/src/ui/c.cpp"
  printf '#include "engine.h"\n' >"$work/tree/dbserver/engine/d.cpp"
  printf 'add_library(b STATIC b.cpp)\n' >"$work/tree/src/export/CMakeLists.txt"
  printf 'add_library(c STATIC c.cpp)\n' >"$work/tree/src/ui/CMakeLists.txt"
  printf 'add_library(d STATIC engine/d.cpp)\n' >"$work/tree/dbserver/CMakeLists.txt"
}

expect() {  # name, expected status, text the output must hold (or "")
  local name="$1" want="$2" text="$3" out status
  out="$("$check" "$work/tree" 2>&1)"
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: exit $status, wanted $want; output:"; echo "$out"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: output lacks '$text':"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

make_tree
expect "a tidy tree passes" 0 ""

make_tree
printf '#include "ui/app.h"\n' >>"$work/tree/src/export/b.cpp"
expect "export including ui is refused" 1 "src/export/b.cpp: src/export may not include ui/"

make_tree
printf '#include "store/repository.h"\n' >"$work/tree/src/core/e.cpp"
expect "core including store is refused" 1 "src/core/e.cpp: src/core may not include store/"

make_tree
printf '#include "core/config.h"\n' >>"$work/tree/dbserver/engine/d.cpp"
expect "the server including the program is refused" 1 "dbserver/engine/d.cpp"

make_tree
printf 'int   badly_spaced( ) {return 1;}\n' >>"$work/tree/src/export/b.cpp"
expect "an unformatted line is refused" 1 "src/export/b.cpp"

make_tree
printf 'int unlisted();\n' >"$work/tree/src/ui/f.cpp"
expect "a source no CMakeLists.txt names is refused" 1 "src/ui/f.cpp: not named"

make_tree
printf '#include "engine.h"\n' >"$work/tree/dbserver/engine/g.cpp"
printf 'add_library(d STATIC engine/d.cpp tests/engine/g.cpp)\n' >"$work/tree/dbserver/CMakeLists.txt"
expect "another file's path that ends in the name does not count" 1 "dbserver/engine/g.cpp: not named"

[ "$failures" -eq 0 ]
