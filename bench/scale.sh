#!/usr/bin/env bash
# The whole app with many boxes: for each count (default 10 100 1000 5000) a private dev service
# seeded with that many boxes for the demo user, and the app started with a stored token. Figures:
# The test build of the app (quarlo-automated) is measured: it is the installed app plus the
# automation handle the figures are read through.
#   - list -> menu: from the box list's arrival (the debug log's "success: 200 /boxes") until the
#     tray menu holds an entry per box (polled through the automation handle);
#   - menu open: a click on the tray icon until the menu is shown and painted, inside the app
#     (median of 5), and the same as a round trip from outside (the D-Bus call, which also waits
#     while the app's event loop is busy);
#   - submenu open: a box's submenu (the middle box's) opened for the first time, which makes
#     its items, until shown and painted; then the same submenu again;
#   - idle CPU of the app (its threads) over QUARLO_IDLE_SECONDS (default 30) after a minute of
#     settling, and its RSS then;
#   - quit: SIGTERM until the process has ended.
# Goals at 5,000 boxes: the menu opens within 200 ms, a submenu within 50 ms the first time,
# idle CPU < 1 %, RSS <= 250 MB.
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
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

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
    "$bin/quarlo-automated" >"$log" 2>&1 &
  app=$!
  # list -> menu and the menu open times, through one connection to the automation handle.
  read -r populated inside outside first_sub again_sub < <(/usr/bin/python3 - "$log" "$name" "$count" \
    "$populate_timeout" <<'PY'
import dbus, statistics, sys, time
log, name, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
while b"success: 200 /boxes" not in open(log, "rb").read():
    time.sleep(0.002)
arrived = time.monotonic()
bus = dbus.SessionBus()
handle = None
populated = None
while time.monotonic() - arrived < timeout:
    try:
        if handle is None:
            handle = dbus.Interface(bus.get_object(name, "/org/quarlo/Automation"),
                                    "org.quarlo.Automation")
        if handle.menu_box_count(timeout=timeout) == count:
            populated = (time.monotonic() - arrived) * 1000
            break
    except dbus.DBusException:
        handle = None
    time.sleep(0.005)
if populated is None:
    print("- - - - -")
    sys.exit()
inside, outside = [], []
for _ in range(5):
    start = time.monotonic()
    inside.append(int(handle.open_menu(timeout=600)))
    outside.append((time.monotonic() - start) * 1000)
    handle.close_menu()
    time.sleep(0.5)
middle = f"box{(count + 1) // 2}"
handle.open_menu(timeout=600)
first_sub = int(handle.open_submenu(middle, timeout=600)) / 1000
again_sub = int(handle.open_submenu(middle, timeout=600)) / 1000
handle.close_menu()
print(f"{populated:.0f} {statistics.median(inside)}({','.join(map(str, inside))})"
      f" {statistics.median(outside):.1f}({','.join(f'{t:.0f}' for t in outside)})"
      f" {first_sub:.1f} {again_sub:.1f}")
PY
  )
  [ "$populated" = - ] && populated=''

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
    echo "$count boxes: list -> menu ${populated} ms; menu open ${inside} ms inside," \
      "${outside} ms round trip; submenu open ${first_sub} ms first, ${again_sub} ms again;" \
      "idle CPU ${cpu} % over ${idle} s after ${settle} s;" \
      "RSS $((rss / 1024)) MB; quit ${quit} ms"
  else
    echo "$count boxes: menu not populated within ${populate_timeout} s" \
      "; idle CPU ${cpu} % over ${idle} s;" \
      "RSS $((rss / 1024)) MB; quit ${quit} ms"
  fi
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
