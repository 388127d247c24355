#!/usr/bin/env bash
# The whole app with many boxes: for each count (default 10 100 1000 5000) a private dev service
# seeded with that many boxes for the demo user, and the app started with a stored token. Figures:
#   - list -> menu: from the box list's arrival (the debug log's "success: 200 /boxes") until the
#     tray menu holds an entry per box (polled through the automation handle);
#   - menu open: a click on the tray icon until the menu is shown and painted, inside the app
#     (median of 5), and the same as a round trip from outside (the D-Bus call, which waits while
#     the app's event loop is busy; gdbus's own start-up included);
#   - idle CPU of the app (its threads) over QUARLO_IDLE_SECONDS (default 30) after a minute of
#     settling, and its RSS then;
#   - quit: SIGTERM until the process has ended.
# Goals at 5,000 boxes: the menu opens within 200 ms, idle CPU < 1 %.
# Usage: bench/scale.sh [box counts...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QUARLO_SCALE_SESSION:-}" ]; then
  echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB memory, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  export QUARLO_SCALE_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10 100 1000 5000)
settle=${QUARLO_SETTLE_SECONDS:-60}
idle=${QUARLO_IDLE_SECONDS:-30}
populate_timeout=${QUARLO_POPULATE_TIMEOUT:-300}

scratch=$(mktemp -d /tmp/quarlo-bench.XXXXXX)
svc='' app=''
cleanup() {
  [ -n "$app" ] && kill -9 "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [ -n "$svc" ] && kill "$svc" 2>/dev/null && wait "$svc" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
source "$root/bench/bench_session.sh"
bench_home

name=org.quarlo.Automation.bench$$
# automation <method> [timeout s]: calls the app's automation handle, prints the number it answers.
automation() {
  gdbus call --session --timeout "${2:-600}" --dest "$name" --object-path /org/quarlo/Automation \
    --method "org.quarlo.Automation.$1" | tr -dc '0-9-\n'
}
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

for count in "${counts[@]}"; do
  python3 - "$scratch/seed-$count.json" "$count" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
boxes = [{"name": f"box{i}", "state": "stopped"} for i in range(1, count + 1)]
json.dump({"users": [{"username": "demo", "password": "demo", "email": "demo@example.test",
                      "full_name": "Demo", "boxes": boxes}]}, open(path, "w"))
PY
  rm -rf "$scratch/data" "$scratch/resources"
  "$bin/quarlo-devservice" --listen 127.0.0.1 --http-port 0 --push-port 0 \
    --data-dir "$scratch/data" --seed "$scratch/seed-$count.json" >"$scratch/service.log" 2>&1 &
  svc=$!
  for _ in $(seq 3000); do grep -q '^quarlo-devservice ready' "$scratch/service.log" && break; sleep 0.1; done
  ready=$(grep '^quarlo-devservice ready' "$scratch/service.log")
  http=$(sed -E 's/.*http=([^ ]+).*/\1/' <<<"$ready")
  push=$(sed -E 's/.*push=([^ ]+).*/\1/' <<<"$ready")
  bench_token
  bench_resources

  rm -rf "$HOME/Quarlo"
  echo '{"qrl:username":"demo","qrl:debug":true,"qrl:add_as_login_item":false}' \
    >"$XDG_CONFIG_HOME/Quarlo/Quarlo.json"
  log=$scratch/app-$count.log
  QUARLO_AUTOMATION=$name QUARLO_RESOURCES_DIR=$scratch/resources QT_QPA_PLATFORM=offscreen \
    "$bin/quarlo" >"$log" 2>&1 &
  app=$!
  until grep -q 'success: 200 /boxes' "$log"; do sleep 0.002; done
  arrived=$(date +%s%N)
  populated=''
  while [ "$(ms_since "$arrived")" -lt $((populate_timeout * 1000)) ]; do
    if [ "$(automation menu_box_count 10 2>/dev/null || echo 0)" = "$count" ]; then
      populated=$(ms_since "$arrived")
      break
    fi
    sleep 0.02
  done

  inside=() outside=()
  if [ -n "$populated" ]; then
    for _ in 1 2 3 4 5; do
      start=$(date +%s%N)
      inside+=("$(automation open_menu)")
      outside+=("$(ms_since "$start")")
      automation close_menu >/dev/null
      sleep 0.5
    done
  fi

  sleep "$settle"
  ticks=$(getconf CLK_TCK)
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
  t0=$(cpu_ticks) n0=$(date +%s%N)
  sleep "$idle"
  t1=$(cpu_ticks) n1=$(date +%s%N)
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$app/status")
  cpu=$(python3 -c "print(f'{($t1 - $t0) / $ticks / (($n1 - $n0) / 1e9) * 100:.2f}')")

  term=$(date +%s%N)
  kill -TERM "$app"
  quit=''
  for _ in $(seq 6000); do
    kill -0 "$app" 2>/dev/null || { quit=$(ms_since "$term"); break; }
    sleep 0.01
  done
  [ -n "$quit" ] || { kill -9 "$app"; quit='> 60000'; }
  wait "$app" 2>/dev/null || true
  app=''
  kill "$svc"; wait "$svc" 2>/dev/null || true
  svc=''

  if [ -n "$populated" ]; then
    echo "$count boxes: list -> menu ${populated} ms; menu open $(median "${inside[@]}") ms inside" \
      "(${inside[*]}), $(median "${outside[@]}") ms round trip (${outside[*]}); idle CPU ${cpu} %" \
      "over ${idle} s after ${settle} s; RSS $((rss / 1024)) MB; quit ${quit} ms"
  else
    echo "$count boxes: menu not populated within ${populate_timeout} s" \
      "($(automation menu_box_count 10 2>/dev/null || echo '?') entries); idle CPU ${cpu} % over ${idle} s;" \
      "RSS $((rss / 1024)) MB; quit ${quit} ms"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
