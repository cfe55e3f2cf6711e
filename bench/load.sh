#!/usr/bin/env bash
# Load benchmark over loopback: requests per second of kovra for a small static file and for
# a rendered document page, and of nginx for the same static file, each with 64 keep-alive
# connections for a bounded time. Prints the figures and the ratio kovra/nginx.
#
#   bash bench/load.sh            (BUILD=build by default; DURATION=10s, CONNECTIONS=64)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-build}"
KOVRA="$ROOT/$BUILD/kovra"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"

if [ ! -x "$KOVRA" ]; then
  echo "load.sh: $KOVRA is missing; build first (make build)" >&2
  exit 1
fi
# wrk and nginx serve only this benchmark, so they are installed here, not with the build.
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  bash "$ROOT/scripts/deps.sh" wrk nginx-light
fi
NGINX="$(command -v nginx)"

work="$(mktemp -d)"
# nginx's workers run as an unprivileged user: they must be able to read the site.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {
  for _ in $(seq 1 200); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "load.sh: nothing answers at $1" >&2
  return 1
}

# Requests per second that wrk reports for one URL.
measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 5s "$1" | tee "$work/wrk.txt" >&2
  # A run that got error answers measured nothing worth printing.
  if grep -q "Non-2xx" "$work/wrk.txt"; then
    echo "load.sh: $1 answered with errors" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

# The demo site, on its own loopback port, with a small static file beside its pages.
cp -r "$ROOT/example" "$work/site"
head -c 1024 /dev/zero | tr '\0' 'k' > "$work/site/Public/small.txt"
chmod -R a+rX "$work/site"
kovra_port="$(free_port)"
sed -i "s/\"port\": 38080/\"host\": \"127.0.0.1\", \"port\": $kovra_port/" "$work/site/Kovra.go.settings.json"
# The development trace of every request goes to standard error; it is part of the cost.
(cd "$work/site" && exec "$KOVRA" >/dev/null 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$kovra_port/small.txt"

nginx_port="$(free_port)"
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/site/Public;
    }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/small.txt"

echo "== kovra, static file (1 KiB)" >&2
kovra_static="$(measure "http://127.0.0.1:$kovra_port/small.txt")"
echo "== kovra, rendered document (home page)" >&2
kovra_document="$(measure "http://127.0.0.1:$kovra_port/")"
echo "== nginx, static file (1 KiB)" >&2
nginx_static="$(measure "http://127.0.0.1:$nginx_port/small.txt")"

echo
echo "Load over loopback: $CONNECTIONS keep-alive connections, $THREADS wrk threads, $DURATION each"
printf '  kovra  static file (1 KiB)      %12s requests/s\n' "$kovra_static"
printf '  kovra  rendered document page   %12s requests/s\n' "$kovra_document"
printf '  nginx  static file (1 KiB)      %12s requests/s\n' "$nginx_static"
awk -v k="$kovra_static" -v n="$nginx_static" \
  'BEGIN { if (n > 0) printf "  kovra/nginx static ratio        %12.2f\n", k / n }'
