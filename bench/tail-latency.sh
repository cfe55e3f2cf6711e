#!/usr/bin/env bash
# Where the p99 of a 2 KiB static file at 64 connections comes from: kovra (the README's
# route form) and nginx (2 workers, sendfile off, access log on) in alternating rounds, while
# `perf sched` records how long each server's threads and the load generator waited for a
# core (run-queue delay). Two placements:
#   shared: servers and wrk on every core, as bench/static-vs-nginx.sh runs them;
#   split:  the server on core 0 and wrk on core 1, so that the client never takes the
#           server's core (needs 2 cores or more).
# For each: requests/s, mean and p99 latency, the tail shape (p99 over the mean), and the
# run-queue delay of the server's threads and of wrk (average and largest), medians of ROUNDS.
# Needs root for perf; ROUNDS (default 5), DURATION (seconds, default 5), CONNECTIONS (64).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5}"
CONNECTIONS="${CONNECTIONS:-64}"

bench_kovra
bench_tools wrk:wrk nginx:nginx-light perf:linux-perf taskset:util-linux
bench_workdir

site="$work/site"
mkdir -p "$site/Public" "$site/bin"
head -c 2048 /dev/urandom | base64 -w 0 | head -c 2048 > "$site/Public/file2k.txt"
cp "$KOVRA" "$site/bin/kovra"
chmod -R a+rX "$site"

start_servers() {
  local placement="$1"; shift
  local cpus=("$@")
  kovra_port="$(free_port)"
  cat > "$site/Kovra.go.settings.json" <<JSON
{"http_servers":{"bench":{"host":"127.0.0.1","port":$kovra_port}},
 "applications":{"site":{"domains":[""],"routes":["get:/ /Public"]}}}
JSON
  (cd "$site" && exec "${cpus[@]}" ./bin/kovra >/dev/null 2>"$work/kovra.trace") &
  kovra_pid=$!
  pids+=("$kovra_pid")
  wait_for "http://127.0.0.1:$kovra_port/file2k.txt"
  bench_nginx "$site/Public" 2 16384 on "sendfile off;" "$placement"
  pids+=("$nginx_pid")
  wait_for "http://127.0.0.1:$nginx_port/file2k.txt"
  # The workers are there once nginx answers.
  if [ ${#cpus[@]} -gt 0 ]; then
    for pid in "$nginx_pid" $(pgrep -P "$nginx_pid"); do taskset -pc 0 "$pid" >/dev/null; done
  fi
}

stop_servers() {
  kill "$kovra_pid" "$nginx_pid" 2>/dev/null || true
  wait "$kovra_pid" "$nginx_pid" 2>/dev/null || true
}

# One round against PORT: "rps mean_ms p99_ms server_avg_ms server_max_ms wrk_avg_ms wrk_max_ms",
# the server's threads named COMM in perf's report.
round() {
  local port="$1" comm="$2"; shift 2
  "$@" wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    "http://127.0.0.1:$port/file2k.txt" > "$work/wrk.txt" &
  local wrk_pid=$!
  sleep 1
  perf sched record -o "$work/sched.data" -- sleep $((DURATION - 2)) >/dev/null 2>&1
  wait "$wrk_pid"
  perf sched latency -i "$work/sched.data" 2>/dev/null > "$work/latency.txt" || true
  awk -v comm="$comm" '
    function ms(v, unit) { return v * (unit == "us" ? 0.001 : unit == "s" ? 1000 : 1) }
    FILENAME ~ /wrk/ && /^Requests\/sec:/ { rps = $2 }
    FILENAME ~ /wrk/ && $1 == "Latency" && $2 != "Distribution" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); mean = ms(v, u) }
    FILENAME ~ /wrk/ && $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); p99 = ms(v, u) }
    FILENAME ~ /latency/ && $1 ~ "^" comm ":" { split($0, f, "|"); sa = f[4]; sm = f[5]
      sub(/.*avg: */, "", sa); sub(/ ms.*/, "", sa); sub(/.*max: */, "", sm); sub(/ ms.*/, "", sm)
      if (sa + 0 > savg) savg = sa + 0; if (sm + 0 > smax) smax = sm + 0 }
    FILENAME ~ /latency/ && $1 ~ /^wrk:/ { split($0, f, "|"); wa = f[4]; wm = f[5]
      sub(/.*avg: */, "", wa); sub(/ ms.*/, "", wa); sub(/.*max: */, "", wm); sub(/ ms.*/, "", wm)
      if (wa + 0 > wavg) wavg = wa + 0; if (wm + 0 > wmax) wmax = wm + 0 }
    END { printf "%s %.3f %.3f %.3f %.3f %.3f %.3f\n", rps, mean, p99, savg, smax, wavg, wmax }
  ' "$work/wrk.txt" "$work/latency.txt"
}

column() { cut -d' ' -f"$1" "$2" | median; }

report() {
  local placement="$1" name
  for name in kovra nginx; do
    local f="$work/$placement.$name"
    awk -v name="$name" -v rps="$(column 1 "$f")" -v mean="$(column 2 "$f")" \
        -v p99="$(column 3 "$f")" -v savg="$(column 4 "$f")" -v smax="$(column 5 "$f")" \
        -v wavg="$(column 6 "$f")" -v wmax="$(column 7 "$f")" 'BEGIN {
      printf "    %-5s %9.0f req/s  mean %.3f ms  p99 %.3f ms  (tail shape %.2f)  run-queue wait: server avg %.3f max %.3f ms, wrk avg %.3f max %.3f ms\n",
        name, rps, mean, p99, (mean > 0 ? p99 / mean : 0), savg, smax, wavg, wmax }'
  done
}

placements=(shared)
[ "$(nproc)" -ge 2 ] && placements+=(split)
for placement in "${placements[@]}"; do
  server_cpus=() client_cpus=()
  if [ "$placement" = split ]; then
    server_cpus=(taskset -c 0)
    client_cpus=(taskset -c 1)
  fi
  start_servers "$placement" "${server_cpus[@]}"
  : > "$work/$placement.kovra"; : > "$work/$placement.nginx"
  echo "== $placement: wrk -t1 -c$CONNECTIONS -d${DURATION}s --latency, $ROUNDS rounds" >&2
  for r in $(seq 1 "$ROUNDS"); do
    order=(kovra nginx)
    [ $((r % 2)) = 0 ] && order=(nginx kovra)
    for name in "${order[@]}"; do
      if [ "$name" = kovra ]; then
        round "$kovra_port" kovra "${client_cpus[@]}" >> "$work/$placement.kovra"
      else
        round "$nginx_port" nginx "${client_cpus[@]}" >> "$work/$placement.nginx"
      fi
      echo "  round $r $name: $(tail -n 1 "$work/$placement.$name")" >&2
    done
  done
  stop_servers
done

echo "Tail latency of a 2 KiB file at $CONNECTIONS connections, kovra (README form) and nginx,"
echo "medians of $ROUNDS alternating rounds; run-queue waits from perf sched (largest of the"
echo "process's threads):"
for placement in "${placements[@]}"; do
  case "$placement" in
    shared) echo "  shared cores (servers and wrk on every core):" ;;
    split) echo "  split (server on core 0, wrk on core 1):" ;;
  esac
  report "$placement"
done
