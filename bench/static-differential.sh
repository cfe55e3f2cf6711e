#!/usr/bin/env bash
# The reworked static path against the server as it was before that work: both binaries serve
# one site folder, and bench/static_differential.py asks both the same random requests
# (files under three roots, index names, documents, ranges, validators, compression, HEAD)
# while it changes the files between them, and compares every answer: status, headers but
# Date, body. Exits 1 when one answer differed.
#
#   bash bench/static-differential.sh     (BUILD=build, BASE=9f75af6, REQUESTS=3000, SEED=1)
#
# BASE is the revision whose answers are the reference: 9f75af6, before the request path was
# trimmed (a432570, before the static path was reworked, now differs on purpose: compressed
# answers name their coding in the entity tag, and br and zstd are offered). It is built once into $BASE_BUILD (default /tmp/kovra-base-BASE), with ccache
# when there is one.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
BASE="${BASE:-9f75af6}"
BASE_BUILD="${BASE_BUILD:-/tmp/kovra-base-$BASE}"
REQUESTS="${REQUESTS:-3000}"
SEED="${SEED:-1}"

bench_kovra
bench_workdir

if [ ! -x "$BASE_BUILD/build/kovra" ]; then
  echo "== building $BASE into $BASE_BUILD" >&2
  rm -rf "$BASE_BUILD"
  mkdir -p "$BASE_BUILD"
  git -C "$ROOT" archive "$BASE" | tar -x -C "$BASE_BUILD"
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$BASE_BUILD" -B "$BASE_BUILD/build" -DCMAKE_BUILD_TYPE=Release \
    -DKOVRA_TESTS=OFF -DKOVRA_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$BASE_BUILD/build" -j "$(nproc)" --target kovra >/dev/null
fi

# The site: ./Public below the working folder first, then the application's paths A and B.
# Each server has a settings file of its own beside its binary (its port), so both run in
# the same working folder and see the very same files.
site="$work/site"
mkdir -p "$site/Public" "$site/A/Public" "$site/B/Public"
start() {  # binary folder, port
  local dir="$1" port="$2"
  # The page template is looked for below the program's folder.
  mkdir -p "$dir/HTML"
  printf '<!DOCTYPE html>\n<html><head><title>{title}</title></head><body>{contents} {version}</body></html>\n' \
    > "$dir/HTML/Kovra.quirlo.html"
  cat > "$dir/Kovra.go.settings.json" <<JSON
{"http_servers":{"diff":{"host":"127.0.0.1","port":$port}},
 "applications":{"site":{"domains":[""],"paths":["A","B"],
   "options":{"cache":{"Cache-Control":"max-age=60"}},
   "routes":["get:/ ./Public * cache"]}}}
JSON
  (cd "$site" && exec "$dir/kovra" >/dev/null 2>"$dir/trace.txt") &
  pids+=($!)
}
mkdir -p "$work/new" "$work/old"
cp "$KOVRA" "$work/new/kovra"
cp "$BASE_BUILD/build/kovra" "$work/old/kovra"
# The new binary finds its HTTPS module beside it; this site needs none.
new_port="$(free_port)"
old_port="$(free_port)"
start "$work/new" "$new_port"
start "$work/old" "$old_port"
echo probe > "$site/Public/probe.txt"
wait_for "http://127.0.0.1:$new_port/probe.txt"
wait_for "http://127.0.0.1:$old_port/probe.txt"
rm "$site/Public/probe.txt"

echo "== $REQUESTS requests to kovra at HEAD (port $new_port) and at $BASE (port $old_port)" >&2
python3 "$ROOT/bench/static_differential.py" --site "$site" --ports "$new_port" "$old_port" \
  --requests "$REQUESTS" --seed "$SEED"
