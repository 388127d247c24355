# Sourced by the benchmark scripts, inside their private D-Bus session: a private home with an
# unlocked keyring, the dev service, the demo user's token in the keyring and the app's
# resources pointed at the service. Expects $root (the checkout) and $scratch (an empty folder).

bin=$root/build/bin

keyring_serves() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

# HOME, config and runtime folders under $scratch, and a keyring unlocked in them.
bench_home() {
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_RUNTIME_DIR=$scratch/rt
  mkdir -p "$XDG_CONFIG_HOME/Quarlo" && mkdir -m 700 "$XDG_RUNTIME_DIR"
  eval "$(echo -n bench | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
  # Under load the daemon returns before it serves the Secret Service on the bus; a secret stored
  # before then is lost and the app starts signed out.
  for _ in $(seq 100); do keyring_serves && break; sleep 0.1; done
  keyring_serves || { echo "the keyring did not start" >&2; exit 1; }
}

# Starts the dev service on free ports: its pid in $svc, its addresses in $http and $push and the
# line it announced itself with in $ready.
bench_service() {
  "$bin/quarlo-devservice" --listen 127.0.0.1 --http-port 0 --push-port 0 \
    --data-dir "$scratch/data" >"$scratch/service.log" 2>&1 &
  svc=$!
  for _ in $(seq 100); do grep -q '^quarlo-devservice ready' "$scratch/service.log" && break; sleep 0.1; done
  ready=$(grep '^quarlo-devservice ready' "$scratch/service.log")
  http=$(sed -E 's/.*http=([^ ]+).*/\1/' <<<"$ready")
  push=$(sed -E 's/.*push=([^ ]+).*/\1/' <<<"$ready")
}

# The demo user's token (in $token), stored in the keyring as an earlier sign-in leaves it.
bench_token() {
  token=$(curl -s -u quarlo-desktop-dev:quarlo-desktop-dev-secret -d grant_type=password \
    -d username=demo -d password=demo -d "scope=public boxes public_keys user push web" \
    "http://$http/oauth/token" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
  printf %s "$token" | secret-tool store --label=Quarlo user demo server "Quarlo (development)" type plaintext
}

# A copy of the built resources in $scratch/resources whose Info.json names the service; further
# KEY=VALUE arguments are set in it too.
bench_resources() {
  cp -a "$root/build/share/quarlo" "$scratch/resources"
  python3 - "$scratch/resources/Info.json" "$http" "$push" "$@" <<'PY'
import json, sys
path, http, push = sys.argv[1:4]
info = json.load(open(path))
info.update(QRLHost="http://" + http, QRLMixPanelHost="http://" + http, QRLPusherHost="ws://" + push)
info.update(arg.split("=", 1) for arg in sys.argv[4:])
json.dump(info, open(path, "w"))
PY
}
