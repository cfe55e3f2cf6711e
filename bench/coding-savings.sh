#!/usr/bin/env bash
# The bytes each content coding sends for the demo site's text (pages, styles, scripts, JSON,
# SVG...): every text file of example/Public asked for as it is and in gzip, zstd and br, with
# the totals and what zstd and br save against gzip. Sizes only, no timing.
#   bench/coding-savings.sh            (BUILD=folder for another build than build/)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_kovra
bench_tools curl:curl python3:python3
bench_workdir

cp -r "$ROOT/example" "$work/site"
port="$(free_port)"
python3 - "$work/site/Kovra.go.settings.json" "$port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    settings = json.load(f)
settings["http_servers"] = {"demo": {"host": "127.0.0.1", "port": port}}
with open(path, "w") as f:
    json.dump(settings, f)
PY
(cd "$work/site" && exec "$KOVRA" >/dev/null 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$port/"

# Text as the server sees it: pages (rendered from .md) and the types it compresses.
mapfile -t paths < <(cd "$work/site/Public" && find . -type f \
  \( -name '*.md' -o -name '*.css' -o -name '*.js' -o -name '*.json' -o -name '*.svg' \
     -o -name '*.html' -o -name '*.txt' -o -name '*.xml' \) | sed 's|^\.||' | sort)
paths=("/" "${paths[@]}")

declare -A total
codings=(identity gzip zstd br)
printf '%-40s %10s %10s %10s %10s\n' path "${codings[@]}"
for path in "${paths[@]}"; do
  row=()
  for coding in "${codings[@]}"; do
    # The bytes on the wire: curl is not asked to decode them.
    size="$(curl -s -o /dev/null -w '%{size_download}' -H "Accept-Encoding: $coding" \
      "http://127.0.0.1:$port$path")"
    total[$coding]=$(( ${total[$coding]:-0} + size ))
    row+=("$size")
  done
  printf '%-40s %10s %10s %10s %10s\n' "$path" "${row[@]}"
done
printf '%-40s %10s %10s %10s %10s\n' "total (${#paths[@]} files)" \
  "${total[identity]}" "${total[gzip]}" "${total[zstd]}" "${total[br]}"
for coding in zstd br; do
  saved=$(( total[gzip] - total[$coding] ))
  awk -v c="$coding" -v s="$saved" -v g="${total[gzip]}" \
    'BEGIN { printf "%s saves %d bytes against gzip (%.1f%%)\n", c, s, g ? 100 * s / g : 0 }'
done
