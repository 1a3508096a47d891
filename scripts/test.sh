#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors, and runs every test; then builds
# again with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests there too.
# Set QB_SKIP_SANITIZE=1 to skip the second build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/install.sh" "$root/build" -DQB_WERROR=ON -DQB_QUICK_BUILD=ON
"$root/scripts/setup-app.sh" "$root/build/app" "$root/build/test-workspace"

# A display for the tests that drive a visible browser; stopped when the script ends.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display itself and writes its number once it accepts connections; the
  # read returns empty if it exits first.
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  display_number=""
  read -r display_number <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$display_number" ]; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$display_number"
fi

status=0
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" || status=1

# The Debian package, checked by Debian's own checker.
rm -f "$root"/build/quillbrook_*.deb
if "$root/scripts/package.sh" "$root/build" >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$root"/build/quillbrook_*.deb || status=1
else
  status=1
fi

if [ "${QB_SKIP_SANITIZE:-0}" != "1" ]; then
  "$root/scripts/install.sh" "$root/build-asan" -DQB_WERROR=ON -DQB_QUICK_BUILD=ON -DQB_SANITIZE=ON -DQB_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
  "$root/scripts/setup-app.sh" "$root/build-asan/app" "$root/build-asan/test-workspace"
  # Leak detection stays off: Qt's plugins, fontconfig and libmongoc's global state keep
  # memory until the process ends by design, and the reports of code we don't own would bury
  # ours. Memory the program really loses shows in the benchmarks' peak figures instead.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" || status=1
fi
exit $status
