#!/usr/bin/env bash
# Static files, kovra against nginx on the same machine and in the same run:
#   1. a 2 KiB file, wrk -t1 -c64 (keep-alive), ROUNDS rounds alternating the two servers,
#      medians and the ratio kovra/nginx (goal: >= 1.0);
#   2. system calls per request of each (strace -c -f on every thread of the server, over
#      10,000 keep-alive requests; goal: no more than nginx);
#   3. 4 parallel downloads of a 200 MB file, throughput, medians and ratio (goal: >= 1.0);
#   4. kovra's resident size idle and with 10,000 idle keep-alive connections (goals: <= 6 MB
#      and <= 32 MB).
# nginx runs 2 workers with its access log on and sendfile on; kovra writes its development
# trace of every request to a file.
#
#   bash bench/static-vs-nginx.sh     (BUILD=build, ROUNDS=5, DURATION=5s)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5s}"
REQUESTS=10000
IDLE_CONNECTIONS="${IDLE_CONNECTIONS:-10000}"

bench_kovra
bench_tools wrk:wrk nginx:nginx-light strace:strace
bench_workdir

# One site for both servers: kovra serves its Public folder at /, nginx the same folder.
site="$work/site"
mkdir -p "$site/Public" "$site/HTML"
head -c 2048 /dev/urandom | base64 -w 0 | head -c 2048 > "$site/Public/file2k.txt"
head -c $((200 * 1000 * 1000)) /dev/urandom > "$site/Public/big.bin"
printf '<!DOCTYPE html>\n<html><head><title>{title}</title></head><body>{contents}</body></html>\n' \
  > "$site/HTML/Kovra.quirlo.html"
chmod -R a+rX "$site"
kovra_port="$(free_port)"
cat > "$site/Kovra.go.settings.json" <<JSON
{"http_servers":{"bench":{"host":"127.0.0.1","port":$kovra_port}},
 "applications":{"site":{"domains":[""],"paths":["."],"routes":["get:/ ./Public"]}}}
JSON
(cd "$site" && exec "$KOVRA" >"$work/kovra.out" 2>"$work/kovra.trace") &
kovra_pid=$!
pids+=($kovra_pid)
wait_for "http://127.0.0.1:$kovra_port/file2k.txt"

bench_nginx "$site/Public" 2 16384 on "sendfile on;"
wait_for "http://127.0.0.1:$nginx_port/file2k.txt"

# Requests per second that wrk reports for one URL.
rps() {
  wrk -t1 -c64 -d"$DURATION" --timeout 5s "$1" > "$work/wrk.txt"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.txt"; then
    echo "static-vs-nginx.sh: $1 answered with errors" >&2
    cat "$work/wrk.txt" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

echo "== 2 KiB file, wrk -t1 -c64 -d$DURATION, $ROUNDS rounds" >&2
: > "$work/kovra.rps"; : > "$work/nginx.rps"
rps "http://127.0.0.1:$kovra_port/file2k.txt" >/dev/null  # warm-up
rps "http://127.0.0.1:$nginx_port/file2k.txt" >/dev/null
# One round of `measure` on kovra's and nginx's URL of `path`, setting k and n. Odd rounds run
# kovra first, even rounds nginx first: neither always follows the other.
race_round() {
  local round="$1" measure="$2" path="$3"
  if ((round % 2)); then
    k="$("$measure" "http://127.0.0.1:$kovra_port/$path")"
    n="$("$measure" "http://127.0.0.1:$nginx_port/$path")"
  else
    n="$("$measure" "http://127.0.0.1:$nginx_port/$path")"
    k="$("$measure" "http://127.0.0.1:$kovra_port/$path")"
  fi
}
for round in $(seq 1 "$ROUNDS"); do
  race_round "$round" rps file2k.txt
  echo "  round $round: kovra $k, nginx $n requests/s" >&2
  echo "$k" >> "$work/kovra.rps"; echo "$n" >> "$work/nginx.rps"
done
kovra_rps="$(median < "$work/kovra.rps")"
nginx_rps="$(median < "$work/nginx.rps")"

# $REQUESTS keep-alive requests over 4 connections, as fast as the server answers them.
cat > "$work/requests.py" <<'PY'
import socket, sys, threading
port, total = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /file2k.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
def client(count):
    s = socket.create_connection(("127.0.0.1", port))
    buffer = b""
    for _ in range(count):
        s.sendall(request)
        while True:
            end = buffer.find(b"\r\n\r\n")
            if end >= 0:
                head = buffer[:end].lower()
                length = int(head.split(b"content-length:")[1].split(b"\r\n")[0])
                if len(buffer) >= end + 4 + length:
                    buffer = buffer[end + 4 + length:]
                    break
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("connection closed")
            buffer += chunk
    s.close()
threads = [threading.Thread(target=client, args=(total // 4,)) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
PY

# System calls of every thread of the processes `$@` while $REQUESTS requests are answered.
syscalls() {
  local port="$1"; shift
  local args=()
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do args+=(-p "${task##*/}"); done
  done
  strace -c -f -o "$work/strace.txt" "${args[@]}" 2>/dev/null &
  local strace_pid=$!
  sleep 1
  python3 "$work/requests.py" "$port" "$REQUESTS"
  sleep 0.5
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  # The calls column of every system call's row, summed.
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { calls += $4 } END { print calls + 0 }' "$work/strace.txt"
}
echo "== system calls over $REQUESTS keep-alive requests (strace -c -f)" >&2
kovra_calls="$(syscalls "$kovra_port" "$kovra_pid")"
cp "$work/strace.txt" "$work/strace.kovra.txt"
nginx_calls="$(syscalls "$nginx_port" $(pgrep -P "$nginx_pid") "$nginx_pid")"
cp "$work/strace.txt" "$work/strace.nginx.txt"
echo "-- kovra" >&2; head -n 25 "$work/strace.kovra.txt" >&2
echo "-- nginx" >&2; head -n 25 "$work/strace.nginx.txt" >&2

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
echo "== 4 parallel downloads of a 200 MB file, $ROUNDS rounds" >&2
: > "$work/kovra.mbs"; : > "$work/nginx.mbs"
download "http://127.0.0.1:$kovra_port/big.bin" >/dev/null  # into the page cache
for round in $(seq 1 "$ROUNDS"); do
  race_round "$round" download big.bin
  echo "  round $round: kovra $k, nginx $n MB/s" >&2
  echo "$k" >> "$work/kovra.mbs"; echo "$n" >> "$work/nginx.mbs"
done
kovra_mbs="$(median < "$work/kovra.mbs")"
nginx_mbs="$(median < "$work/nginx.mbs")"

# Resident size: a fresh kovra (one request answered), then with idle kept connections.
kill "$kovra_pid"; wait "$kovra_pid" 2>/dev/null || true
(cd "$site" && exec "$KOVRA" >"$work/kovra.out" 2>"$work/kovra.trace") &
kovra_pid=$!
pids+=($kovra_pid)
wait_for "http://127.0.0.1:$kovra_port/file2k.txt"
sleep 0.5
rss() { awk '/^VmRSS:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/status"; }
idle_rss="$(rss "$kovra_pid")"
# The resident size while $IDLE_CONNECTIONS connections are held open, silent and after one
# request each.
python3 "$ROOT/bench/connection-memory.py" --pid "$kovra_pid" --port "$kovra_port" \
  --count "$IDLE_CONNECTIONS" --path /file2k.txt --mode both > "$work/held.txt"
held_rss() { awk -v mode="$1:" '$1 == mode { print $(NF - 2) }' "$work/held.txt"; }
silent_rss="$(held_rss silent)"
asked_rss="$(held_rss ask)"

echo
echo "Static files, kovra and nginx (2 workers, access log on, sendfile on), same run:"
printf '  2 KiB file, wrk -t1 -c64: kovra %s, nginx %s requests/s (medians of %s), ratio %s\n' \
  "$kovra_rps" "$nginx_rps" "$ROUNDS" "$(awk -v k="$kovra_rps" -v n="$nginx_rps" 'BEGIN { printf "%.2f", k / n }')"
printf '  system calls per request: kovra %s, nginx %s\n' \
  "$(awk -v c="$kovra_calls" -v r="$REQUESTS" 'BEGIN { printf "%.1f", c / r }')" \
  "$(awk -v c="$nginx_calls" -v r="$REQUESTS" 'BEGIN { printf "%.1f", c / r }')"
printf '  200 MB file, 4 parallel downloads: kovra %s, nginx %s MB/s (medians), ratio %s\n' \
  "$kovra_mbs" "$nginx_mbs" "$(awk -v k="$kovra_mbs" -v n="$nginx_mbs" 'BEGIN { printf "%.2f", k / n }')"
printf '  kovra resident size: %s MB idle; with %s idle connections: %s MB silent, %s MB after one request each\n' \
  "$idle_rss" "$IDLE_CONNECTIONS" "$silent_rss" "$asked_rss"
