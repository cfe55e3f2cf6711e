#!/usr/bin/env bash
# Load benchmark over loopback: requests per second of kovra for a small static file and for
# a rendered document page, and of nginx for the same static file, each with 64 keep-alive
# connections for a bounded time. Prints the figures and the ratio kovra/nginx.
#
#   bash bench/load.sh            (BUILD=build by default; DURATION=10s, CONNECTIONS=64)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"

bench_kovra
bench_tools wrk:wrk nginx:nginx-light
bench_workdir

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

bench_nginx "$work/site/Public" auto 4096 off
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
