#!/usr/bin/env bash
# Static files, kovra against nginx at its best for each workload, on the same machine and in
# the same run. kovra runs twice:
#   - "readme": the configuration the README's route examples show, copied as users copy it:
#     "routes": ["get:/ /Public"], no "paths", the program in the site's bin/ folder and
#     started from the site folder (the file lies under the third of the program's roots);
#   - "tuned": "paths": ["."] and "get:/ ./Public" (the file under the first root).
# nginx runs 2 workers with its access log on: sendfile off for the small file (one writev a
# request), sendfile on for the large one.
#   1. a 2 KiB file, wrk -t1 --latency at 64 and at 1,000 connections (keep-alive), ROUNDS
#      rounds in which the three servers take turns going first: requests per second and p99
#      latency, medians and ratios to nginx (goals: >= 1.0 and p99 <= nginx's); beside p99 its
#      tail shape, p99 over the mean wait that the rate alone gives (connections / rate, by
#      Little's law): a server whose shape matches nginx's has a longer p99 only because it
#      answers fewer requests a second, not because some requests stall;
#   2. system calls per request of each (strace -c -f on every thread of the server, over
#      10,000 keep-alive requests; goal: no more than nginx);
#   3. 4 parallel downloads of a 200 MB file, throughput, medians and ratios (goal: >= 1.0);
#   4. kovra's resident size idle and with 10,000 idle keep-alive connections (goals: <= 6 MB
#      and <= 32 MB).
# kovra writes its development trace of every request to a file.
#
#   bash bench/static-vs-nginx.sh     (BUILD=build, ROUNDS=5, DURATION=5s)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5s}"
REQUESTS=10000
IDLE_CONNECTIONS="${IDLE_CONNECTIONS:-10000}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

bench_kovra
bench_tools wrk:wrk nginx:nginx-light strace:strace
bench_workdir

# The README's site: Public/ served at /, the program in bin/, settings beside Public/.
site="$work/site"
mkdir -p "$site/Public" "$site/HTML" "$site/bin"
head -c 2048 /dev/urandom | base64 -w 0 | head -c 2048 > "$site/Public/file2k.txt"
head -c $((200 * 1000 * 1000)) /dev/urandom > "$site/Public/big.bin"
printf '<!DOCTYPE html>\n<html><head><title>{title}</title></head><body>{contents}</body></html>\n' \
  > "$site/HTML/Kovra.quirlo.html"
cp "$KOVRA" "$site/bin/kovra"
# The tuned site: the same files (hard links), its own settings.
tuned="$work/tuned"
mkdir -p "$tuned"
cp -al "$site/Public" "$site/HTML" "$tuned/"
chmod -R a+rX "$site" "$tuned"
readme_port="$(free_port)"
tuned_port="$(free_port)"
cat > "$site/Kovra.go.settings.json" <<JSON
{"http_servers":{"bench":{"host":"127.0.0.1","port":$readme_port}},
 "applications":{"site":{"domains":[""],"routes":["get:/ /Public"]}}}
JSON
cat > "$tuned/Kovra.go.settings.json" <<JSON
{"http_servers":{"bench":{"host":"127.0.0.1","port":$tuned_port}},
 "applications":{"site":{"domains":[""],"paths":["."],"routes":["get:/ ./Public"]}}}
JSON
start_readme() {
  (cd "$site" && exec ./bin/kovra >"$work/readme.out" 2>"$work/readme.trace") &
  readme_pid=$!
  pids+=($readme_pid)
  wait_for "http://127.0.0.1:$readme_port/file2k.txt"
}
start_readme
(cd "$tuned" && exec "$KOVRA" >"$work/tuned.out" 2>"$work/tuned.trace") &
tuned_pid=$!
pids+=($tuned_pid)
wait_for "http://127.0.0.1:$tuned_port/file2k.txt"

# nginx at its best for each workload: its writev for small files, sendfile for large ones.
bench_nginx "$site/Public" 2 16384 on "sendfile off;" small
small_port="$nginx_port"; small_pid="$nginx_pid"
wait_for "http://127.0.0.1:$small_port/file2k.txt"
bench_nginx "$site/Public" 2 16384 on "sendfile on;" large
large_port="$nginx_port"; large_pid="$nginx_pid"
wait_for "http://127.0.0.1:$large_port/big.bin"

# wrk at `connections` on one URL: "requests/s p99-in-ms".
measure() {
  local url="$1" connections="$2"
  wrk -t1 -c"$connections" -d"$DURATION" --timeout 5s --latency "$url" > "$work/wrk.txt"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.txt"; then
    echo "static-vs-nginx.sh: $url answered with errors" >&2
    cat "$work/wrk.txt" >&2
  fi
  awk '/^Requests\/sec:/ { rps = $2 }
       $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
                     p99 = v * (unit == "us" ? 0.001 : unit == "s" ? 1000 : unit == "m" ? 60000 : 1) }
       END { printf "%s %.3f\n", rps, p99 }' "$work/wrk.txt"
}

servers=(readme tuned nginx)
declare -A port_of=([readme]=$readme_port [tuned]=$tuned_port [nginx]=$small_port)
ratio() { awk -v k="$1" -v n="$2" 'BEGIN { printf "%.2f", k / n }'; }
for connections in 64 1000; do
  echo "== 2 KiB file, wrk -t1 -c$connections -d$DURATION --latency, $ROUNDS rounds" >&2
  for name in "${servers[@]}"; do
    : > "$work/$name.$connections.rps"; : > "$work/$name.$connections.p99"
    : > "$work/$name.$connections.shape"
    measure "http://127.0.0.1:${port_of[$name]}/file2k.txt" "$connections" >/dev/null  # warm-up
  done
  for round in $(seq 1 "$ROUNDS"); do
    # Each round another server goes first: none always follows the same one.
    line="  round $round:"
    for turn in 0 1 2; do
      name="${servers[$(((round + turn) % 3))]}"
      read -r r p <<< "$(measure "http://127.0.0.1:${port_of[$name]}/file2k.txt" "$connections")"
      echo "$r" >> "$work/$name.$connections.rps"; echo "$p" >> "$work/$name.$connections.p99"
      awk -v p="$p" -v r="$r" -v c="$connections" 'BEGIN { printf "%.2f\n", p * r / (c * 1000) }' \
        >> "$work/$name.$connections.shape"
      line+=" $name $r req/s p99 $p ms;"
    done
    echo "$line" >&2
  done
done
med() { median < "$work/$1"; }

echo "== system calls over $REQUESTS keep-alive requests (strace -c -f)" >&2
readme_calls="$(bench_syscalls "$readme_port" /file2k.txt "" "$readme_pid")"
cp "$work/strace.txt" "$work/strace.readme.txt"
tuned_calls="$(bench_syscalls "$tuned_port" /file2k.txt "" "$tuned_pid")"
cp "$work/strace.txt" "$work/strace.tuned.txt"
nginx_calls="$(bench_syscalls "$small_port" /file2k.txt "" $(pgrep -P "$small_pid") "$small_pid")"
cp "$work/strace.txt" "$work/strace.nginx.txt"
for name in readme tuned nginx; do
  echo "-- $name" >&2; head -n 25 "$work/strace.$name.txt" >&2
done

# 4 parallel downloads of the 200 MB file: MB/s over the whole of them.
download() {
  local start end
  start="$(date +%s.%N)"
  local downloads=()
  for _ in 1 2 3 4; do curl -s -o /dev/null "$1" & downloads+=($!); done
  # Only the downloads: the servers run in the background of this shell too.
  wait "${downloads[@]}"
  end="$(date +%s.%N)"
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", 4 * 200 / (e - s) }'
}
port_of[nginx]=$large_port
echo "== 4 parallel downloads of a 200 MB file, $ROUNDS rounds" >&2
download "http://127.0.0.1:$large_port/big.bin" >/dev/null  # into the page cache
for name in "${servers[@]}"; do : > "$work/$name.mbs"; done
for round in $(seq 1 "$ROUNDS"); do
  line="  round $round:"
  for turn in 0 1 2; do
    name="${servers[$(((round + turn) % 3))]}"
    m="$(download "http://127.0.0.1:${port_of[$name]}/big.bin")"
    echo "$m" >> "$work/$name.mbs"
    line+=" $name $m MB/s;"
  done
  echo "$line" >&2
done

# Resident size: a fresh kovra of the README's form (one request answered), then with idle
# kept connections.
kill "$readme_pid"; wait "$readme_pid" 2>/dev/null || true
start_readme
sleep 0.5
rss() { awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"; }
idle_rss="$(rss "$readme_pid")"
# The resident size while $IDLE_CONNECTIONS connections are held open, silent and after one
# request each.
python3 "$ROOT/bench/connection-memory.py" --pid "$readme_pid" --port "$readme_port" \
  --count "$IDLE_CONNECTIONS" --path /file2k.txt --mode both > "$work/held.txt"
held_rss() { awk -v mode="$1:" '$1 == mode { print $(NF - 2) }' "$work/held.txt"; }
silent_rss="$(held_rss silent)"
asked_rss="$(held_rss ask)"

per_request() { awk -v c="$1" -v r="$REQUESTS" 'BEGIN { printf "%.1f", c / r }'; }
echo
echo "Static files, kovra (README's form and tuned form) and nginx (2 workers, access log on;"
echo "sendfile off for the 2 KiB file, on for the 200 MB one), same run, medians of $ROUNDS rounds:"
for connections in 64 1000; do
  n_rps="$(med nginx.$connections.rps)"; n_p99="$(med nginx.$connections.p99)"
  printf '  2 KiB file, wrk -t1 -c%s: nginx %s req/s, p99 %s ms (tail shape %s)\n' "$connections" \
    "$n_rps" "$n_p99" "$(med nginx.$connections.shape)"
  for name in readme tuned; do
    k_rps="$(med $name.$connections.rps)"; k_p99="$(med $name.$connections.p99)"
    printf '    kovra %-6s %s req/s (ratio %s), p99 %s ms (ratio %s, tail shape %s)\n' "$name" \
      "$k_rps" "$(ratio "$k_rps" "$n_rps")" "$k_p99" "$(ratio "$k_p99" "$n_p99")" \
      "$(med $name.$connections.shape)"
  done
done
printf '  system calls per request: kovra readme %s, kovra tuned %s, nginx %s\n' \
  "$(per_request "$readme_calls")" "$(per_request "$tuned_calls")" "$(per_request "$nginx_calls")"
n_mbs="$(med nginx.mbs)"
printf '  200 MB file, 4 parallel downloads: kovra readme %s (ratio %s), kovra tuned %s (ratio %s), nginx %s MB/s\n' \
  "$(med readme.mbs)" "$(ratio "$(med readme.mbs)" "$n_mbs")" \
  "$(med tuned.mbs)" "$(ratio "$(med tuned.mbs)" "$n_mbs")" "$n_mbs"
printf '  kovra resident size (README form): %s MB idle; with %s idle connections: %s MB silent, %s MB after one request each\n' \
  "$idle_rss" "$IDLE_CONNECTIONS" "$silent_rss" "$asked_rss"
