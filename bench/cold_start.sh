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
bin=$root/build/bin
scratch=$(mktemp -d /tmp/quarlo-bench.XXXXXX)
trap 'kill $svc 2>/dev/null; wait $svc 2>/dev/null; rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_RUNTIME_DIR=$scratch/rt
mkdir -p "$XDG_CONFIG_HOME/Quarlo" && mkdir -m 700 "$XDG_RUNTIME_DIR"
eval "$(echo -n bench | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL

"$bin/quarlo-devservice" --listen 127.0.0.1 --http-port 0 --push-port 0 \
  --data-dir "$scratch/data" >"$scratch/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do grep -q '^quarlo-devservice ready' "$scratch/service.log" && break; sleep 0.1; done
ready=$(grep '^quarlo-devservice ready' "$scratch/service.log")
http=$(sed -E 's/.*http=([^ ]+).*/\1/' <<<"$ready")
push=$(sed -E 's/.*push=([^ ]+).*/\1/' <<<"$ready")

# A token in the keychain, as an earlier sign-in leaves it.
token=$(curl -s -u quarlo-desktop-dev:quarlo-desktop-dev-secret -d grant_type=password \
  -d username=demo -d password=demo -d "scope=public boxes public_keys user push web" \
  "http://$http/oauth/token" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
printf %s "$token" | secret-tool store --label=Quarlo user demo server "Quarlo (development)" type plaintext

cp -a "$root/build/share/quarlo" "$scratch/resources"
python3 - "$scratch/resources/Info.json" "$http" "$push" <<'PY'
import json, sys
path, http, push = sys.argv[1:]
info = json.load(open(path))
info.update(QRLHost="http://" + http, QRLMixPanelHost="http://" + http, QRLPusherHost="ws://" + push)
json.dump(info, open(path, "w"))
PY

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
