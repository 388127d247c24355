#!/usr/bin/env bash
# The app's file sync side by side with unison's watch mode and rsync (bench_sync_compare):
# builds unison-fsmonitor (bench/build_unison_fsmonitor.sh, cached) and the benchmark, then runs
# it in a private D-Bus session, offscreen, with the fsmonitor on PATH. Arguments go to the
# benchmark: one figure alone with e.g.
#   bench/sync_compare.sh --benchmark_filter='both_ways/.*/files:100000'
#   bench/sync_compare.sh --benchmark_filter='^first_sync/'
# The machine and its load are printed before and after; each figure also carries the load
# at its end ("load").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARLO_SYNC_COMPARE_SESSION:-}" ]; then
  monitor_dir=$("$root/bench/build_unison_fsmonitor.sh")
  cmake --build "$root/build" --target bench_sync_compare quarlo-devservice quarlo_resources \
    -j"${QUARLO_BUILD_JOBS:-4}" >&2
  echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB memory," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); $(git -C "$root" log -1 --format='%h %s' | cut -c1-80)"
  export QUARLO_SYNC_COMPARE_SESSION=1 PATH="$monitor_dir:$PATH"
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit "$status"
fi
export QT_QPA_PLATFORM=offscreen QUARLO_BUILD_DIR=$root/build
XDG_RUNTIME_DIR=$(mktemp -d /tmp/quarlo-sync-compare.XXXXXX)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
"$root/build/bin/bench_sync_compare" "$@"
