#!/usr/bin/env bash
# Cold start of the real app with a stored token to the box list fetched and handed to the tray
# menu (the debug log's "success: 200 /boxes" line; the menu entries are inserted right after, on
# the same pass of the event loop). Median of N runs (default 10) against a private dev service,
# in a private D-Bus session with a real keyring. Usage: bench/cold_start.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
if [ -z "${QUARLO_BENCH_SESSION:-}" ]; then
  export QUARLO_BENCH_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
scratch=$(mktemp -d /tmp/quarlo-bench.XXXXXX)
trap 'kill $svc 2>/dev/null; wait $svc 2>/dev/null; rm -rf "$scratch"' EXIT
source "$root/bench/bench_session.sh"
bench_home
bench_service
bench_token
bench_resources

times=()
for i in $(seq "$runs"); do
  echo '{"qrl:username":"demo","qrl:debug":true,"qrl:add_as_login_item":false}' \
    >"$XDG_CONFIG_HOME/Quarlo/Quarlo.json"
  log=$scratch/app-$i.log
  start=$(date +%s%N)
  QUARLO_RESOURCES_DIR=$scratch/resources QT_QPA_PLATFORM=offscreen "$bin/quarlo" >"$log" 2>&1 &
  app=$!
  until grep -q 'success: 200 /boxes' "$log"; do sleep 0.002; done
  end=$(date +%s%N)
  kill "$app"; wait "$app" 2>/dev/null || true
  times+=($(( (end - start) / 1000000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted")
echo "cold start to box list in the menu (ms): ${times[*]}"
echo "median: $median ms over $runs runs (goal <= 300 ms)"
