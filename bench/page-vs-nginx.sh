#!/usr/bin/env bash
# One ~2 KB document page, kovra rendering it (a stored page reused) against nginx serving the
# same page pre-rendered as a file, in the same run:
#   1. wrk -t1 -c64 (keep-alive), ROUNDS rounds, each round racing the three servers in a
#      rotating order: medians and the ratios kovra/nginx (goal: >= 1.0);
#   2. CPU time per request of each server (user and system time of all its processes over a
#      round, divided by the requests answered; medians): less disturbed by a busy machine;
#   3. system calls per request of each (strace -c -f on every thread, over 10,000 keep-alive
#      requests on 4 connections).
# nginx at its best for a small page: 2 workers, sendfile off, access log on. kovra twice:
#   readme  the README's form of an application (name, logo, menu, licenses, header sets,
#           two routes), its development trace to a file, an access log;
#   tuned   the fewest settings (one route), the trace to /dev/null, an access log.
# Both servers answer with gzip when asked (nginx: gzip on): ENCODING=gzip races compressed
# answers (kovra keeps the compressed page with the stored one).
#
# BEFORE=/path/to/kovra races an earlier binary too, on the tuned form ("before").
#
#   bash bench/page-vs-nginx.sh       (BUILD=build, ROUNDS=5, DURATION=5s, ENCODING=, BEFORE=)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ROUNDS="${ROUNDS:-5}"
DURATION="${DURATION:-5s}"
ENCODING="${ENCODING:-}"
BEFORE="${BEFORE:-}"
REQUESTS=10000

bench_kovra
bench_tools wrk:wrk nginx:nginx-light strace:strace
bench_workdir

# The page's text: titles, paragraphs, emphasis, links and a list, about 2 KB.
mkdir -p "$work/readme/Public/images" "$work/readme/HTML" "$work/tuned/Public" "$work/tuned/HTML"
{ echo '```qlo'; bench_page_markup; echo '```'; } > "$work/page.md"
template='<!DOCTYPE html><html><head><meta charset="utf-8"><title>{name}</title><link rel="stylesheet" href="/style.css"></head><body><header><a href="/">Home</a></header><main>{contents}</main><footer>{version}</footer></body></html>'
for site in readme tuned; do
  cp "$work/page.md" "$work/$site/Public/page.md"
  printf '%s\n' "$template" > "$work/$site/HTML/Kovra.quirlo.html"
done

readme_port="$(free_port)"
tuned_port="$(free_port)"
cat > "$work/readme/Kovra.go.settings.json" <<JSON
{"http_servers": {"main": {"host": "127.0.0.1", "port": $readme_port,
                           "access_log": "$work/readme/access.log"}},
 "applications": {"bench": {
   "domains": [""], "name": "Kovra", "logo": "/images/Quirlo.png", "paths": ["."],
   "menu": [["/", "_self", "menu_home", "Home"], ["/docs/", "_self", "menu_reference", "Reference"]],
   "licenses": [["gplv3"], ["cc_by_nc_sa_4"], ["copyright", [2024, 2026], "The Kovra developers", true]],
   "options": {"assets": {"Cache-Control": "public, max-age=300"}},
   "routes": ["get:/ ./Public", "get:/images/ ./Public/images * assets"]}}}
JSON
cat > "$work/tuned/Kovra.go.settings.json" <<JSON
{"http_servers": {"main": {"host": "127.0.0.1", "port": $tuned_port,
                           "access_log": "$work/tuned/access.log"}},
 "applications": {"bench": {"domains": [""], "name": "Kovra", "paths": ["."],
                            "routes": ["get:/ ./Public"]}}}
JSON
chmod -R a+rX "$work"
(cd "$work/readme" && exec "$KOVRA" >/dev/null 2>"$work/readme.trace") &
readme_pid=$!
pids+=($readme_pid)
(cd "$work/tuned" && exec "$KOVRA" >/dev/null 2>/dev/null) &
tuned_pid=$!
pids+=($tuned_pid)
wait_for "http://127.0.0.1:$readme_port/page.md"
wait_for "http://127.0.0.1:$tuned_port/page.md"
servers=(readme tuned nginx)
if [ -n "$BEFORE" ]; then
  before_port="$(free_port)"
  mkdir -p "$work/before"
  cp -r "$work/tuned/Public" "$work/tuned/HTML" "$work/before/"
  sed -e "s/$tuned_port/$before_port/" -e "s#$work/tuned/access.log#$work/before/access.log#" \
    "$work/tuned/Kovra.go.settings.json" > "$work/before/Kovra.go.settings.json"
  chmod -R a+rX "$work/before"
  (cd "$work/before" && exec "$BEFORE" >/dev/null 2>/dev/null) &
  before_pid=$!
  pids+=($before_pid)
  wait_for "http://127.0.0.1:$before_port/page.md"
  servers+=(before)
fi

# nginx serves the page kovra made, as a file.
mkdir -p "$work/static"
curl -sf "http://127.0.0.1:$tuned_port/page.md" > "$work/static/page.html"
chmod -R a+rX "$work/static"
bench_nginx "$work/static" 2 4096 on "sendfile off; gzip on; gzip_types text/html; gzip_min_length 1024;"
wait_for "http://127.0.0.1:$nginx_port/page.html"
echo "page: $(wc -c < "$work/page.md") bytes of document, $(wc -c < "$work/static/page.html") bytes of HTML" >&2

header=()
[ -z "$ENCODING" ] || header=(-H "Accept-Encoding: $ENCODING")
# CPU time (user and system, clock ticks) of the processes given, together.
ticks() { for pid in "$@"; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done | awk '{ t += $1 } END { print t + 0 }'; }
pids_of() {
  case "$1" in
    readme) echo "$readme_pid" ;;
    tuned) echo "$tuned_pid" ;;
    before) echo "$before_pid" ;;
    nginx) echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')" ;;
  esac
}
# Requests per second that wrk reports for server $1; the server's CPU time per request, in
# microseconds, goes to $work/$1.cpu (a figure the load of other processes disturbs less).
rps() {
  local before after
  before="$(ticks $(pids_of "$1"))"
  wrk -t1 -c64 -d"$DURATION" --timeout 5s "${header[@]}" "$(url_of "$1")" > "$work/wrk.txt"
  after="$(ticks $(pids_of "$1"))"
  if grep -q "Non-2xx\|Socket errors" "$work/wrk.txt"; then
    echo "page-vs-nginx.sh: $1 answered with errors" >&2
    cat "$work/wrk.txt" >&2
  fi
  awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" \
    '/ requests in / { if ($1 > 0) printf "%.1f\n", (a - b) / hz * 1e6 / $1 }' "$work/wrk.txt" >> "$work/$1.cpu"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}
url_of() {
  case "$1" in
    readme) echo "http://127.0.0.1:$readme_port/page.md" ;;
    tuned) echo "http://127.0.0.1:$tuned_port/page.md" ;;
    before) echo "http://127.0.0.1:$before_port/page.md" ;;
    nginx) echo "http://127.0.0.1:$nginx_port/page.html" ;;
  esac
}

echo "== document page, wrk -t1 -c64 -d$DURATION, $ROUNDS rounds${ENCODING:+, Accept-Encoding: $ENCODING}" >&2
for s in "${servers[@]}"; do rps "$s" >/dev/null; : > "$work/$s.rps"; : > "$work/$s.cpu"; done  # warm-up
for round in $(seq 1 "$ROUNDS"); do
  # Each round starts with another server: none always follows another.
  line="  round $round:"
  for i in "${!servers[@]}"; do
    s="${servers[$(((round + i) % ${#servers[@]}))]}"
    r="$(rps "$s")"
    echo "$r" >> "$work/$s.rps"
    line+=" $s $r"
  done
  echo "$line requests/s" >&2
done
readme_rps="$(median < "$work/readme.rps")"
tuned_rps="$(median < "$work/tuned.rps")"
nginx_rps="$(median < "$work/nginx.rps")"
readme_cpu="$(median < "$work/readme.cpu")"
tuned_cpu="$(median < "$work/tuned.cpu")"
nginx_cpu="$(median < "$work/nginx.cpu")"

echo "== system calls over $REQUESTS keep-alive requests (strace -c -f)" >&2
tuned_calls="$(bench_syscalls "$tuned_port" /page.md "$ENCODING" "$tuned_pid")"
cp "$work/strace.txt" "$work/strace.kovra.txt"
nginx_calls="$(bench_syscalls "$nginx_port" /page.html "$ENCODING" $(pgrep -P "$nginx_pid") "$nginx_pid")"
cp "$work/strace.txt" "$work/strace.nginx.txt"
if [ -n "$BEFORE" ]; then
  before_calls="$(bench_syscalls "$before_port" /page.md "$ENCODING" "$before_pid")"
  echo "-- before" >&2; head -n 20 "$work/strace.txt" >&2
fi
echo "-- kovra (tuned)" >&2; head -n 20 "$work/strace.kovra.txt" >&2
echo "-- nginx" >&2; head -n 20 "$work/strace.nginx.txt" >&2

ratio() { awk -v k="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", k / n; else print "-" }'; }
per() { awk -v c="$1" -v r="$REQUESTS" 'BEGIN { printf "%.1f", c / r }'; }
echo
echo "Document page against nginx serving it pre-rendered (2 workers, sendfile off, access log on), same run${ENCODING:+, Accept-Encoding: $ENCODING}:"
printf '  wrk -t1 -c64, requests/s (medians of %s): kovra readme %s, kovra tuned %s, nginx %s\n' \
  "$ROUNDS" "$readme_rps" "$tuned_rps" "$nginx_rps"
printf '  ratios to nginx: readme %s, tuned %s   (goal >= 1.0)\n' \
  "$(ratio "$readme_rps" "$nginx_rps")" "$(ratio "$tuned_rps" "$nginx_rps")"
if [ -n "$BEFORE" ]; then
  before_rps="$(median < "$work/before.rps")"
  printf '  before (%s, tuned form): %s requests/s, %s microseconds of CPU a request (medians), %s system calls a request\n' \
    "$BEFORE" "$before_rps" "$(median < "$work/before.cpu")" "$(per "$before_calls")"
fi
printf '  CPU time per request, microseconds (medians): kovra readme %s, kovra tuned %s, nginx %s\n' \
  "$readme_cpu" "$tuned_cpu" "$nginx_cpu"
printf '  system calls per request: kovra (tuned) %s, nginx %s\n' \
  "$(per "$tuned_calls")" "$(per "$nginx_calls")"
