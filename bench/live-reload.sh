#!/usr/bin/env bash
# What live preview costs a site that does not use it: requests per second of kovra for a
# document page with "live_reload" off, against the same page from a server built before
# the setting existed (BEFORE, the kovra binary of that build; left out when not given), and
# with the setting on. Measured in alternating rounds (so that a machine's drift hits every
# variant alike) and given as medians, with each variant's ratio to "off".
#
#   BEFORE=/path/to/old/kovra bash bench/live-reload.sh
#                                 (BUILD=build; DURATION=5s, ROUNDS=5, CONNECTIONS=64)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DURATION="${DURATION:-5s}"
ROUNDS="${ROUNDS:-5}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
BEFORE="${BEFORE:-}"

bench_kovra
bench_tools wrk:wrk
bench_workdir

# One site folder per variant: the same document and template; only the setting differs.
start_variant() {
  local name="$1" binary="$2" setting="$3" port
  port="$(free_port)"
  mkdir -p "$work/$name/Public" "$work/$name/HTML"
  printf '<!DOCTYPE html><html><head><title>Page</title></head><body><main>{contents}</main></body></html>\n' \
    > "$work/$name/HTML/Kovra.quirlo.html"
  {
    printf '```qlo\n# A page\n\n'
    for i in $(seq 1 40); do printf 'Paragraph %s with **bold** and a [link](/x%s).\n\n' "$i" "$i"; done
    printf '```\n'
  } > "$work/$name/Public/index.md"
  cat > "$work/$name/Kovra.go.settings.json" <<JSON
{"http_servers": {"www": {"host": "127.0.0.1", "port": $port}},
 "applications": {"site": {"domains": [""], "paths": ["."] $setting, "routes": ["get:/ ./Public"]}}}
JSON
  "$binary" --config "$work/$name" >/dev/null 2>&1 &
  pids+=($!)
  wait_for "http://127.0.0.1:$port/"
  echo "$port"
}

measure() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 5s "$1" > "$work/wrk.txt"
  if grep -q "Non-2xx" "$work/wrk.txt"; then
    echo "live-reload.sh: $1 answered with errors" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

variants=(off on)
off_port="$(start_variant off "$KOVRA" ', "live_reload": false')"
on_port="$(start_variant on "$KOVRA" ', "live_reload": true')"
if [ -n "$BEFORE" ]; then
  variants=(before off on)
  before_port="$(start_variant before "$BEFORE" '')"
fi

for variant in "${variants[@]}"; do : > "$work/$variant.txt"; done
for round in $(seq 1 "$ROUNDS"); do
  for variant in "${variants[@]}"; do
    port_var="${variant}_port"
    rate="$(measure "http://127.0.0.1:${!port_var}/")"
    echo "$rate" >> "$work/$variant.txt"
    echo "round $round: $variant $rate requests/s" >&2
  done
done

off="$(median < "$work/off.txt")"
echo
echo "Live preview: document page, $CONNECTIONS keep-alive connections, $ROUNDS rounds of $DURATION"
for variant in "${variants[@]}"; do
  rate="$(median < "$work/$variant.txt")"
  ratio="$(awk -v r="$rate" -v o="$off" 'BEGIN { printf "%.3f", r / o }')"
  printf '  %-7s %12s requests/s  (%s of off)\n' "$variant" "$rate" "$ratio"
done
