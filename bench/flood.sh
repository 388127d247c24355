#!/usr/bin/env bash
# A flood of box updates against the whole app: one running box with port forwarding and file
# sync switched on, settled (tunnel client up, folder synced); then FRAMES (default 10,000)
# "box_updated" push frames for it, running and stopped alternating and ending with running,
# sent as fast as the dev service's raw-frame admin route takes them. Figures:
#   - sending: how long the frames took to send;
#   - menu answers: from the last frame sent until a click on the tray icon has opened the menu
#     (the automation handle's call, which waits while the app's event loop is busy);
#   - children started during the flood and analytics requests sent for it (counted once the
#     app has been quiet for QUARLO_QUIET_SECONDS, default 15);
#   - RSS of the app before the flood and after the quiet period.
# Goals: the menu answers within 2 s; RSS returns within 10 MB of where it was.
# Usage: bench/flood.sh [frames]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=${1:-10000}
quiet=${QUARLO_QUIET_SECONDS:-15}
if [ -z "${QUARLO_FLOOD_SESSION:-}" ]; then
  echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB memory, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  export QUARLO_FLOOD_SESSION=1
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
box=$(admin -d user=demo -d name=flood -d state=running "http://$http/admin/boxes" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["box"]["id"])')

mkdir -m 700 "$HOME/.ssh"
ssh-keygen -q -t rsa -b 2048 -N '' -C bench@quarlo -f "$HOME/.ssh/id_rsa"
api --data-urlencode "public_key[key]=$(cat "$HOME/.ssh/id_rsa.pub")" \
  "http://$http/api/v0/public_keys" >/dev/null
box_user=quarlo
[ "$(id -u)" -ne 0 ] && box_user=$(id -un)
bench_resources "QRLBoxUser=$box_user"
python3 - "$XDG_CONFIG_HOME/Quarlo/Quarlo.json" "$user_id" "$box" <<'PY'
import json, socket, sys
path, user, box = sys.argv[1:4]
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
prefix = f"qrl:user:{user}:box:{box}:"
json.dump({"qrl:username": "demo", "qrl:debug": True, "qrl:add_as_login_item": False,
           prefix + "tunnels_enabled": True,
           prefix + "local_tunnels": [{"origin_port": port, "destination_host": "localhost",
                                       "destination_port": port}],
           prefix + "file_sync_enabled": True}, open(path, "w"))
PY
ws=$scratch/data/boxes/$box/home/workspace
for _ in $(seq 100); do [ -d "$ws" ] && break; sleep 0.1; done
echo "a file in the box" >"$ws/file.txt"
[ "$(id -u)" -eq 0 ] && chown -R quarlo: "$ws"

name=org.quarlo.Automation.bench$$
log=$scratch/app.log
QUARLO_AUTOMATION=$name QUARLO_RESOURCES_DIR=$scratch/resources QT_QPA_PLATFORM=offscreen \
  "$bin/quarlo-automated" >"$log" 2>&1 &
app=$!

# By process name: the box watcher's ssh command line holds ".unison", so arguments mislead.
children() { pgrep -P "$app" | xargs -r ps -o comm= -p || true; }
# Settled: the tunnel client runs (ssh, through the launcher) and the folder has synced.
settled() {
  children | grep -qx ssh && [ -f "$HOME/Quarlo/flood/file.txt" ]
}
for _ in $(seq 600); do settled && break; sleep 0.5; done
settled || { echo "not settled after 300 s" >&2; tail -20 "$log" >&2; exit 1; }
sleep 10
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$app/status"; }
analytics() { admin "http://$http/admin/analytics" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["events"]))'; }
starts() { grep -c '^.*starting QRL' "$log" || true; }
rss_before=$(rss_kb) starts_before=$(starts) analytics_before=$(analytics)

# Sends the frames, then clicks the tray icon through the automation handle: prints the sending
# time and the time from the last frame until the menu was open.
read -r sent_ms answered < <(/usr/bin/python3 - "$http" "$admin_token" "$user_id" "$box" "$frames" "$name" <<'PY'
import dbus, http.client, json, sys, time, urllib.parse
host, token, user, box, frames, name = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
handle = dbus.Interface(dbus.SessionBus().get_object(name, "/org/quarlo/Automation"),
                        "org.quarlo.Automation")
conn = http.client.HTTPConnection(host)
headers = {"Authorization": "Bearer " + token, "Content-Type": "application/x-www-form-urlencoded"}
start = time.monotonic()
for i in range(frames):
    state = "running" if (frames - 1 - i) % 2 == 0 else "stopped"
    data = json.dumps({"box": {"id": box, "state": state}})
    frame = json.dumps({"event": "box_updated", "channel": f"private-user-{user}", "data": data})
    conn.request("POST", "/admin/push/frame", urllib.parse.urlencode({"frame": frame}), headers)
    conn.getresponse().read()
sent = time.monotonic()
handle.open_menu(timeout=600)
answered = time.monotonic()
handle.close_menu(timeout=600)
print(int((sent - start) * 1000), int((answered - sent) * 1000))
PY
)
sleep "$quiet"
rss_after=$(rss_kb)
echo "$frames box_updated frames sent in ${sent_ms} ms (sync runs before the flood: $(grep -c 'filesync: start ' "$log"))"
echo "  menu answered ${answered} ms after the last frame (goal <= 2000 ms)"
echo "  children started: $(( $(starts) - starts_before )); analytics requests: $(( $(analytics) - analytics_before ))"
echo "  RSS: $((rss_before / 1024)) MB before, $((rss_after / 1024)) MB ${quiet} s after (goal: within 10 MB)"
echo "  running now: $(children | grep -c . || true) children ($(children | awk '{print $1}' | xargs -r -n1 basename | sort | uniq -c | xargs))"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
