#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its figures beside a baseline measured in the
# same run. Usage: scripts/bench.sh [dbserver|store|capture|daily|export|exportpage|search|stats ...]
# (default: all); daily is a daily update against a first capture of the same group.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
"$root/scripts/install.sh" "$build"
"$root/scripts/setup-app.sh" "$build/app" "$build/test-workspace"
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(dbserver store capture daily export exportpage search stats)
for b in "${which[@]}"; do
  echo "== bench $b"
  if [ "$b" = daily ]; then
    "$build/bench/capture/qb_bench_daily"
  else
    "$build/bench/$b/qb_bench_$b"
  fi
done
