# The start-up every benchmark script shares; sourced after `set -euo pipefail`:
#   source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Sets ROOT (the repository) and BUILD (the build folder, default build), and gives:
#   bench_kovra                     sets KOVRA, the server of the build; stops when it is missing
#   bench_tools COMMAND:PACKAGE...  installs the Debian packages of the commands not found
#                                   (the benchmarks' tools are not installed with the build)
#   bench_workdir                   a scratch folder in $work, readable by nginx's unprivileged
#                                   workers, removed on exit with every process in $pids
#   bench_nginx ROOT WORKERS CONNECTIONS on|off [DIRECTIVES] [NAME]
#                                   starts nginx on a free loopback port ($nginx_port, pid in
#                                   $nginx_pid) serving the folder ROOT, with its worker
#                                   processes and connections, access log on or off, and
#                                   further directives of its http block; NAME, for a second
#                                   nginx in the same run, gives it its own folder
#                                   ($work/nginx-NAME instead of $work/nginx)
#   free_port                       a free loopback port
#   wait_for URL                    waits up to 10 s for URL to answer 2xx
#   median                          the median of the numbers on standard input, one a line

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-build}"
BENCH_NAME="$(basename "$0")"

bench_kovra() {
  KOVRA="$ROOT/$BUILD/kovra"
  if [ ! -x "$KOVRA" ]; then
    echo "$BENCH_NAME: $KOVRA is missing; build first (make build)" >&2
    exit 1
  fi
}

bench_tools() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -eq 0 ] || bash "$ROOT/scripts/deps.sh" "${missing[@]}"
}

pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -z "${work:-}" ] || rm -rf "$work"
}

bench_workdir() {
  work="$(mktemp -d)"
  chmod 755 "$work"
  trap bench_cleanup EXIT
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Waits up to 10 s for URL to answer; further arguments go to curl (-k for a test
# certificate).
wait_for() {
  local url="$1"; shift
  for _ in $(seq 1 200); do
    curl -sf "$@" -o /dev/null "$url" && return 0
    sleep 0.05
  done
  echo "$BENCH_NAME: nothing answers at $url" >&2
  return 1
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

bench_nginx() {
  local root="$1" workers="$2" connections="$3" access_log=off
  local dir="$work/nginx${6:+-$6}"
  [ "$4" = off ] || access_log="$dir/logs/access.log"
  nginx_port="$(free_port)"
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections $connections; }
http {
    include /etc/nginx/mime.types;
    access_log $access_log;
    ${5:-}
    keepalive_requests 1000000;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $root;
    }
}
CONF
  "$(command -v nginx)" -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=($nginx_pid)
}

# System calls of every thread of the processes PID... while REQUESTS keep-alive requests
# for PATH (with Accept-Encoding CODING, empty for none) are answered on PORT: prints their
# sum and leaves strace's table in $work/strace.txt.
bench_syscalls() {
  local port="$1" path="$2" coding="$3"; shift 3
  local args=()
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do args+=(-p "${task##*/}"); done
  done
  strace -c -f -o "$work/strace.txt" "${args[@]}" 2>/dev/null &
  local strace_pid=$!
  sleep 1
  python3 "$ROOT/bench/keepalive_requests.py" "$port" "$path" "$REQUESTS" "$coding"
  sleep 0.5
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  # The calls column of every system call's row, summed.
  awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { calls += $4 } END { print calls + 0 }' "$work/strace.txt"
}

# The small document page the page races serve, on standard output: markup that every renderer
# raced reads the same way (titles, paragraphs, styles, a list, links), about 2 KB.
bench_page_markup() {
  echo "# A small page"
  echo
  for i in 1 2 3 4; do
    echo "## Section $i"
    echo
    echo "This paragraph of section $i has **bold words**, *some emphasis* and a"
    echo "[link to the project](https://example.org/docs/$i) in the middle of its text,"
    echo "so that the renderer has inline work to do on every line of it."
    echo
    echo "- first point of section $i"
    echo "- second point, with **bold**"
    echo
  done
}
