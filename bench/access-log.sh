#!/usr/bin/env bash
# What the access log costs: requests per second of kovra for a small static file with no
# access log, with the combined log and with the JSON log, measured in alternating rounds
# (so that a machine's drift hits every variant alike) and given as medians. Prints each
# variant's cost against no log; exits 1 when a log costs more than LIMIT percent.
#
#   bash bench/access-log.sh      (BUILD=build; DURATION=5s, ROUNDS=5, CONNECTIONS=64,
#                                  LIMIT=5)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-5}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
LIMIT="${LIMIT:-5}"

bench_kovra
bench_tools wrk:wrk
bench_workdir

# One site folder per variant; each server entry differs only in its log settings.
start_variant() {
  local name="$1" log="$2" port
  port="$(free_port)"
  mkdir -p "$work/$name/Public"
  head -c 1024 /dev/zero | tr '\0' 'k' > "$work/$name/Public/small.txt"
  cat > "$work/$name/Kovra.go.settings.json" <<JSON
{"http_servers": {"www": {"host": "127.0.0.1", "port": $port $log}},
 "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}}
JSON
  "$KOVRA" --config "$work/$name" >/dev/null 2>&1 &
  pids+=($!)
  wait_for "http://127.0.0.1:$port/small.txt"
  echo "$port"
}

measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 5s "$1" > "$work/wrk.txt"
  if grep -q "Non-2xx" "$work/wrk.txt"; then
    echo "access-log.sh: $1 answered with errors" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

off_port="$(start_variant off "")"
combined_port="$(start_variant combined ', "access_log": "access.log"')"
json_port="$(start_variant json ', "access_log": "access.log", "access_log_format": "json"')"

: > "$work/off.txt"; : > "$work/combined.txt"; : > "$work/json.txt"
for round in $(seq 1 "$ROUNDS"); do
  for variant in off combined json; do
    port_var="${variant}_port"
    rate="$(measure "http://127.0.0.1:${!port_var}/small.txt")"
    echo "$rate" >> "$work/$variant.txt"
    echo "round $round: $variant $rate requests/s" >&2
  done
done

off="$(median < "$work/off.txt")"
combined="$(median < "$work/combined.txt")"
json="$(median < "$work/json.txt")"
lines="$(wc -l < "$work/combined/access.log")"
echo
echo "Access log cost: static file (1 KiB), $CONNECTIONS keep-alive connections, $ROUNDS rounds of $DURATION"
printf '  no access log    %12s requests/s\n' "$off"
printf '  combined log     %12s requests/s  (%s lines written)\n' "$combined" "$lines"
printf '  json log         %12s requests/s\n' "$json"
status=0
for variant in combined json; do
  cost="$(awk -v o="$off" -v v="${!variant}" 'BEGIN { printf "%.1f", (o - v) * 100 / o }')"
  printf '  %-8s cost     %11s%%\n' "$variant" "$cost"
  awk -v c="$cost" -v l="$LIMIT" 'BEGIN { exit !(c > l) }' && status=1
done
exit $status
