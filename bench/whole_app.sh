#!/usr/bin/env bash
# The whole app as a user runs it, against a private dev service in a private D-Bus session with
# a real keyring:
#   1. cold start with a stored token to the box list in the tray menu (bench/cold_start.sh,
#      median of 10 runs);
#   2. idle: 50 boxes, 5 of them running with tunnels and file sync switched on (the per-user,
#      per-box keys written to Quarlo.json before launch, an SSH key registered); once every
#      tunnel client runs and every box's folder has synced, the app's resident memory and CPU
#      (all its threads, not its ssh/unison children) over QUARLO_IDLE_SECONDS (default 60).
# Goals: cold start <= 300 ms, RSS <= 60 MB, CPU < 1 % of one core.
# Usage: bench/whole_app.sh [cold-start runs]   (QUARLO_SKIP_COLD_START=1 skips step 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
seconds=${QUARLO_IDLE_SECONDS:-60}
if [ -z "${QUARLO_WHOLE_APP_SESSION:-}" ]; then
  echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB memory, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  [ -n "${QUARLO_SKIP_COLD_START:-}" ] || "$root/bench/cold_start.sh" "$runs"
  export QUARLO_WHOLE_APP_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
scratch=$(mktemp -d /tmp/quarlo-bench.XXXXXX)
svc='' app=''
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [ -n "$svc" ] && kill "$svc" 2>/dev/null && wait "$svc" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
source "$root/bench/bench_session.sh"
bench_home
bench_service
admin_token=$(sed -E 's/.*admin-token=([^ ]+).*/\1/' <<<"$ready")
admin() { curl -sf -H "Authorization: Bearer $admin_token" "$@"; }

bench_token
api() { curl -sf -H "Authorization: Bearer $token" "$@"; }
user_id=$(api "http://$http/api/v0/user" | python3 -c 'import json,sys; print(json.load(sys.stdin)["user"]["id"])')

# 47 boxes more than the seed's 3; box 1 and four new ones run.
running=(1)
for i in $(seq 4 50); do
  state=stopped
  [ "$i" -le 7 ] && state=running
  id=$(admin -d user=demo -d "name=box$i" -d "state=$state" "http://$http/admin/boxes" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["box"]["id"])')
  [ "$state" = running ] && running+=("$id")
done

# The app's key, registered with the service, so that the box logins succeed.
mkdir -m 700 "$HOME/.ssh"
ssh-keygen -q -t rsa -b 2048 -N '' -C bench@quarlo -f "$HOME/.ssh/id_rsa"
api --data-urlencode "public_key[key]=$(cat "$HOME/.ssh/id_rsa.pub")" \
  "http://$http/api/v0/public_keys" >/dev/null

box_user=quarlo
[ "$(id -u)" -ne 0 ] && box_user=$(id -un)
bench_resources "QRLBoxUser=$box_user"
# One forward per running box, each on a free local port.
python3 - "$XDG_CONFIG_HOME/Quarlo/Quarlo.json" "$user_id" "${running[@]}" <<'PY'
import json, socket, sys
path, user, boxes = sys.argv[1], sys.argv[2], sys.argv[3:]
store = {"qrl:username": "demo", "qrl:debug": False, "qrl:add_as_login_item": False}
for box in boxes:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    prefix = f"qrl:user:{user}:box:{box}:"
    store[prefix + "tunnels_enabled"] = True
    store[prefix + "local_tunnels"] = [
        {"origin_port": port, "destination_host": "localhost", "destination_port": port}]
    store[prefix + "file_sync_enabled"] = True
json.dump(store, open(path, "w"))
PY
# Something in each running box's workspace to sync.
for id in "${running[@]}"; do
  ws=$scratch/data/boxes/$id/home/workspace
  for _ in $(seq 100); do [ -d "$ws" ] && break; sleep 0.1; done
  for f in $(seq 20); do echo "file $f of box $id" >"$ws/file-$f.txt"; done
  [ "$(id -u)" -eq 0 ] && chown -R quarlo: "$ws"
done

QUARLO_RESOURCES_DIR=$scratch/resources QT_QPA_PLATFORM=offscreen "$bin/quarlo" \
  >"$scratch/app.log" 2>&1 &
app=$!

# Settled: a tunnel client per running box, every box folder synced, no unison running.
# Children are told apart by their process name: the box watcher's ssh command line holds
# ".unison" (the exclude pattern of unison's temporary files), so grepping arguments miscounts.
settled() {
  local clients syncing folders names
  names=$(pgrep -P "$app" | xargs -r ps -o comm= -p || true)
  clients=$(grep -c '^ssh$' <<<"$names" || true)
  syncing=$(grep -c '^unison' <<<"$names" || true)
  folders=$(ls "$HOME"/Quarlo/*/file-20.txt 2>/dev/null | wc -l)
  [ "$clients" -ge "${#running[@]}" ] && [ "$folders" -ge "${#running[@]}" ] && [ "$syncing" -eq 0 ]
}
for _ in $(seq 240); do settled && break; sleep 0.5; done
if ! settled; then
  echo "not settled after 120 s: $(pgrep -P "$app" | wc -l) children, $(ls "$HOME/Quarlo" 2>/dev/null | wc -l) folders" >&2
  tail -20 "$scratch/app.log" >&2
  exit 1
fi
sleep 5 # the last runs' notifications and the first box poll

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$app/status"; }
start_ticks=$(cpu_ticks) start_ns=$(date +%s%N) max_rss=0
for _ in $(seq "$seconds"); do
  sleep 1
  rss=$(rss_kb)
  [ "$rss" -gt "$max_rss" ] && max_rss=$rss
done
end_ticks=$(cpu_ticks) end_ns=$(date +%s%N)
children=$(pgrep -P "$app" | wc -l)
child_rss=0
for c in $(pgrep -P "$app"); do
  child_rss=$((child_rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$c/status" 2>/dev/null || echo 0)))
done
python3 - "$start_ticks" "$end_ticks" "$ticks" "$start_ns" "$end_ns" "$max_rss" "$(rss_kb)" \
  "$children" "$child_rss" "$seconds" <<'PY'
import sys
t0, t1, hz, n0, n1, peak, last, children, child_rss, secs = map(int, sys.argv[1:])
cpu = (t1 - t0) / hz / ((n1 - n0) / 1e9) * 100
print(f"idle over {secs} s with 50 boxes, tunnels and sync on for 5:")
print(f"  RSS: {last / 1024:.1f} MB at the end, {peak / 1024:.1f} MB at most (goal <= 60 MB)")
print(f"  CPU: {cpu:.2f} % of one core (goal < 1 %)")
print(f"  children (ssh, unison): {children}, {child_rss / 1024:.1f} MB together")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
