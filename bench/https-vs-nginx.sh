#!/usr/bin/env bash
# HTTPS and HTTP/2, kovra against nginx on the same machine and in the same run: the same
# certificate, the same 2 KiB file, 2 workers each (kovra runs one event loop per core and has
# no setting for it: on a machine with more than 2 cores both servers are pinned to CPUs 0 and
# 1 with taskset and the clients to the others), the access log on for both, session
# resumption on for both (nginx: a shared session cache and tickets; kovra: tickets).
# For each certificate (KEYS, default "ecdsa rsa": an ECDSA P-256 key, then RSA-2048),
# ROUNDS rounds alternating which server goes first, medians and the ratio kovra/nginx:
#   a. HTTP/2: h2load -c16 -m10 for DURATION seconds, requests/s (goal: >= 1.0);
#   b. HTTPS keep-alive: h2load --h1 -c16, requests/s (goal: >= 1.0);
#   c. full handshakes: 4 parallel `openssl s_time -new` for DURATION seconds, handshakes/s
#      (goal: >= 1.0);
#   and, for reference, b over plain HTTP (the same servers' plain ports): what of b's gap is
#   not TLS;
# and beside each the server's own CPU time per request or handshake (user + system of its
# processes over the round), which a busy machine disturbs less than the rates.
#   d. idle memory per connection (with the first certificate): resident growth of the
#      server's processes / IDLE connections held after one request each, over TLS with
#      HTTP/1.1 and over h2 (bench/connection-memory.py --tls).
#
#   bash bench/https-vs-nginx.sh     (BUILD=build, ROUNDS=5, DURATION=5, KEYS="ecdsa rsa",
#                                     IDLE=1000)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5}"
KEYS="${KEYS:-ecdsa rsa}"
IDLE="${IDLE:-1000}"

bench_kovra
bench_tools h2load:nghttp2-client nginx:nginx-light openssl:openssl curl:curl
bench_workdir

site="$work/site"
mkdir -p "$site/Public"
head -c 2048 /dev/urandom | base64 -w 0 | head -c 2048 > "$site/Public/file2k.txt"
chmod -R a+rX "$site"

# Servers on CPUs 0 and 1, clients on the rest, when the machine has more than two.
server_cpus=() client_cpus=()
if [ "$(nproc)" -gt 2 ] && command -v taskset >/dev/null; then
  server_cpus=(taskset -c 0,1)
  client_cpus=(taskset -c "2-$(($(nproc) - 1))")
fi

# A self-signed certificate for localhost with a key of kind $1 (ecdsa: P-256, rsa: 2048 bits).
make_certificate() {
  local kind="$1" algorithm
  case "$kind" in
    ecdsa) algorithm=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    rsa) algorithm=(-newkey rsa:2048) ;;
    *) echo "$BENCH_NAME: unknown key kind $kind" >&2; exit 1 ;;
  esac
  openssl req -x509 -nodes "${algorithm[@]}" -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/$kind.key" -out "$work/$kind.crt" \
    2>/dev/null
  chmod a+r "$work/$kind.key" "$work/$kind.crt"
}

# Starts both servers with certificate $1: sets kovra_pid, kovra_tls_port, kovra_port,
# nginx_pid, nginx_tls_port, nginx_port, nginx_workers.
start_servers() {
  local kind="$1"
  kovra_tls_port="$(free_port)"
  kovra_port="$(free_port)"
  cat > "$site/Kovra.go.settings.json" <<JSON
{"http_servers":{"bench":{"host":"127.0.0.1","port":$kovra_tls_port,
   "certificate":"$work/$kind.crt","certificate_key":"$work/$kind.key",
   "access_log":"$work/kovra.access.log"},
   "plain":{"host":"127.0.0.1","port":$kovra_port,"access_log":"$work/kovra.plain.log"}},
 "applications":{"site":{"domains":[""],"paths":["."],"routes":["get:/ ./Public"]}}}
JSON
  (cd "$site" && exec "${server_cpus[@]}" "$KOVRA" >"$work/kovra.out" 2>"$work/kovra.trace") &
  kovra_pid=$!
  pids+=("$kovra_pid")

  nginx_tls_port="$(free_port)"
  bench_nginx "$site/Public" 2 16384 on "
    server {
        listen 127.0.0.1:$nginx_tls_port ssl http2;
        root $site/Public;
        ssl_certificate $work/$kind.crt;
        ssl_certificate_key $work/$kind.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ecdh_curve X25519:prime256v1:secp384r1;
        ssl_session_cache shared:SSL:10m;
        ssl_session_tickets on;
    }"
  if [ ${#server_cpus[@]} -gt 0 ]; then taskset -a -p -c 0,1 "$nginx_pid" >/dev/null; fi
  wait_for "https://localhost:$kovra_tls_port/file2k.txt" -k
  wait_for "https://localhost:$nginx_tls_port/file2k.txt" -k
  mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
  if [ ${#server_cpus[@]} -gt 0 ]; then
    for worker in "${nginx_workers[@]}"; do taskset -a -p -c 0,1 "$worker" >/dev/null; done
  fi
}

stop_servers() {
  kill "$kovra_pid" "$nginx_pid" 2>/dev/null || true
  wait "$kovra_pid" "$nginx_pid" 2>/dev/null || true
}

# Clock ticks of user and system time the processes $@ have used, threads included.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
ticks_per_second="$(getconf CLK_TCK)"

# Each measure prints "RATE CPU_MICROSECONDS_PER_UNIT" for the server at port $1 whose
# processes are $2 (a space-separated list).
h2load_rate() {
  local port="$1" processes="$2" scheme="$3"; shift 3
  local before after
  before="$(cpu_ticks $processes)"
  # Both servers send the same bytes: h2load asks for gzip by default, which kovra honours
  # and nginx (gzip off) does not, so the race asks for the file as it is.
  "${client_cpus[@]}" h2load -t1 -c16 -D "$DURATION" -H "accept-encoding: identity" "$@" \
    "$scheme://localhost:$port/file2k.txt" > "$work/h2load.txt" 2>&1 || true
  after="$(cpu_ticks $processes)"
  if ! grep -q "^status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx" "$work/h2load.txt" ||
    ! grep -q " 0 failed, 0 errored" "$work/h2load.txt"; then
    echo "$BENCH_NAME: h2load against port $port had errors" >&2
    cat "$work/h2load.txt" >&2
  fi
  awk -v b="$before" -v a="$after" -v hz="$ticks_per_second" '
    /^finished in/ { rate = $4 }
    /^requests:/ { done = $8 }
    END { printf "%s %.1f\n", rate, done ? (a - b) * 1e6 / hz / done : 0 }' "$work/h2load.txt"
}
h2_rate() { h2load_rate "$1" "$2" https -m10; }
h1_rate() { h2load_rate "$1" "$2" https --h1; }
plain_rate() { h2load_rate "$1" "$2" http --h1; }

handshake_rate() {
  local port="$1" processes="$2" before after clients=()
  before="$(cpu_ticks $processes)"
  for client in 1 2 3 4; do
    "${client_cpus[@]}" openssl s_time -connect "localhost:$port" -new -time "$DURATION" \
      > "$work/s_time.$client.txt" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}"
  after="$(cpu_ticks $processes)"
  # "N connections in T real seconds" of each client; the servers' CPU time over all.
  cat "$work"/s_time.?.txt | awk -v d="$DURATION" -v b="$before" -v a="$after" \
    -v hz="$ticks_per_second" '
    / connections in [0-9]+ real seconds/ { n += $1 }
    END { printf "%.1f %.1f\n", n / d, n ? (a - b) * 1e6 / hz / n : 0 }'
}

# One round of `measure` on both servers' ports of kind $3 (tls or plain), setting k and n
# ("RATE CPU"). Odd rounds run kovra first, even rounds nginx first.
race_round() {
  local round="$1" measure="$2" kp="$kovra_tls_port" np="$nginx_tls_port"
  if [ "$3" = plain ]; then kp="$kovra_port" np="$nginx_port"; fi
  if ((round % 2)); then
    k="$("$measure" "$kp" "$kovra_pid")"
    n="$("$measure" "$np" "${nginx_workers[*]}")"
  else
    n="$("$measure" "$np" "${nginx_workers[*]}")"
    k="$("$measure" "$kp" "$kovra_pid")"
  fi
}

ratio() { awk -v k="$1" -v n="$2" 'BEGIN { printf "%.2f", n ? k / n : 0 }'; }

results=()
for kind in $KEYS; do
  make_certificate "$kind"
  start_servers "$kind"
  for race in h2 h1 handshake plain; do
    # The plain race is the same for every certificate.
    if [ "$race" = plain ] && [ -n "${plain_done:-}" ]; then continue; fi
    ports=tls
    [ "$race" = plain ] && ports=plain
    race_round 1 "${race}_rate" "$ports"  # warm-up
    : > "$work/kovra.$race"; : > "$work/nginx.$race"
    for round in $(seq 1 "$ROUNDS"); do
      race_round "$round" "${race}_rate" "$ports"
      echo "  $kind $race round $round: kovra $k, nginx $n (per second, CPU µs each)" >&2
      echo "$k" >> "$work/kovra.$race"; echo "$n" >> "$work/nginx.$race"
    done
    kr="$(cut -d' ' -f1 "$work/kovra.$race" | median)"
    nr="$(cut -d' ' -f1 "$work/nginx.$race" | median)"
    kc="$(cut -d' ' -f2 "$work/kovra.$race" | median)"
    nc="$(cut -d' ' -f2 "$work/nginx.$race" | median)"
    case "$race" in
      h2) what="HTTP/2, h2load -c16 -m10, requests/s" ;;
      h1) what="HTTPS keep-alive, h2load --h1 -c16, requests/s" ;;
      handshake) what="full handshakes, 4 x openssl s_time -new, per second" ;;
      plain) what="(reference) plain HTTP keep-alive, h2load --h1 -c16" plain_done=1 ;;
    esac
    label="$kind"
    [ "$race" != plain ] || label=plain
    results+=("$(printf '  %-6s %-55s kovra %9s  nginx %9s  ratio %s;  CPU µs each: kovra %s, nginx %s (%s)' \
      "$label" "$what" "$kr" "$nr" "$(ratio "$kr" "$nr")" "$kc" "$nc" "$(ratio "$kc" "$nc")")")
  done

  if [ -z "${memory_done:-}" ]; then
    for protocol in http/1.1 h2; do
      # Fresh servers, so that memory freed by earlier connections counts for neither.
      stop_servers
      start_servers "$kind"
      sleep 0.5
      for server in kovra nginx; do
        if [ "$server" = kovra ]; then
          port="$kovra_tls_port" processes=("$kovra_pid")
        else
          port="$nginx_tls_port" processes=("${nginx_workers[@]}")
        fi
        python3 "$ROOT/bench/connection-memory.py" --pid "${processes[@]}" --port "$port" \
          --count "$IDLE" --mode ask --tls "$protocol" > "$work/held.txt"
        # "ask: N connections held, A answers read, RSS B MB before, H MB held"
        per="$(awk -v n="$IDLE" '{ printf "%.1f", ($(NF - 2) - $(NF - 5)) * 1024 / n }' "$work/held.txt")"
        answers="$(awk '{ print $5 }' "$work/held.txt")"
        if [ "$server" = kovra ]; then
          kovra_memory="$per" kovra_answers="$answers"
        else
          nginx_memory="$per" nginx_answers="$answers"
        fi
      done
      results+=("$(printf '  %-6s idle memory per %-8s connection after one request     kovra %6s KB  nginx %6s KB  (%s connections; answers %s and %s)' \
        "$kind" "$([ "$protocol" = h2 ] && echo h2 || echo TLS)" "$kovra_memory" "$nginx_memory" \
        "$IDLE" "$kovra_answers" "$nginx_answers")")
    done
    memory_done=1
  fi
  stop_servers
done

echo
echo "HTTPS and HTTP/2, kovra and nginx (2 workers, access log on, session resumption on), same run,"
echo "2 KiB file, medians of $ROUNDS rounds of ${DURATION} s; certificates: ecdsa = P-256, rsa = 2048 bits:"
printf '%s\n' "${results[@]}"
