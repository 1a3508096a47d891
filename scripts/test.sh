#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors, and runs every test; then builds
# again with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests there too.
# Set QB_SKIP_SANITIZE=1 to skip the second build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/install.sh" "$root/build" -DQB_WERROR=ON
"$root/scripts/setup-app.sh" "$root/build/app" "$root/build/test-workspace"

# A display for the tests that drive a visible browser; stopped when the script ends.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  sleep 1
fi

status=0
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" || status=1

if [ "${QB_SKIP_SANITIZE:-0}" != "1" ]; then
  "$root/scripts/install.sh" "$root/build-asan" -DQB_WERROR=ON -DQB_SANITIZE=ON -DQB_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug
  "$root/scripts/setup-app.sh" "$root/build-asan/app" "$root/build-asan/test-workspace"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" || status=1
fi
exit $status
