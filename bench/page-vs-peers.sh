#!/usr/bin/env bash
# One ~2 KB document page in a small template, served three ways over loopback, side by side:
#   kovra            the document rendered by the server (reuse of renders on, as by default)
#   express          express + markdown-it on Node, reading and rendering on every request
#   nginx            the page kovra rendered, as a plain .html file (2 workers, access log on):
#                    the floor
# wrk -t1 -c64 for each, one after the other. Prints requests per second and the ratios; the
# goals are kovra >= 10x express and kovra >= 0.5x nginx.
#
#   bash bench/page-vs-peers.sh      (BUILD=build by default; DURATION=10s, CONNECTIONS=64;
#                                     REUSE_BYTES=0 measures kovra rendering every request)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
NODE_DIR="$ROOT/$BUILD/page-vs-peers-node"

bench_kovra
bench_tools wrk:wrk nginx:nginx-light node:nodejs npm:npm
# express and markdown-it, once, into a folder of the build.
if [ ! -d "$NODE_DIR/node_modules/express" ] || [ ! -d "$NODE_DIR/node_modules/markdown-it" ]; then
  mkdir -p "$NODE_DIR"
  (cd "$NODE_DIR" && { [ -f package.json ] || npm init -y >/dev/null; } &&
    npm install --no-audit --no-fund --silent express@4 markdown-it@14 >/dev/null)
fi

bench_workdir

measure() {
  wrk -t1 -c"$CONNECTIONS" -d"$DURATION" --timeout 5s "$1" | tee "$work/wrk.txt" >&2
  if grep -q "Non-2xx" "$work/wrk.txt"; then
    echo "page-vs-peers.sh: $1 answered with errors" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt"
}

# The page's text: markup that both renderers read the same way (titles, paragraphs, styles,
# a list, links), about 2 KB.
mkdir -p "$work/site/Public" "$work/site/HTML" "$work/nginx/logs" "$work/node"
bench_page_markup > "$work/body.md"
{ echo '```qlo'; cat "$work/body.md"; echo '```'; } > "$work/site/Public/page.md"
cp "$work/body.md" "$work/node/page.md"
template='<!DOCTYPE html><html><head><meta charset="utf-8"><title>{title}</title><link rel="stylesheet" href="/style.css"></head><body><header><a href="/">Home</a></header><main>{contents}</main><footer>{version}</footer></body></html>'
printf '%s\n' "$template" > "$work/site/HTML/Kovra.quirlo.html"
printf '%s\n' "$template" > "$work/node/template.html"

kovra_port="$(free_port)"
cat > "$work/site/Kovra.go.settings.json" <<JSON
{"http_servers": {"main": {"host": "127.0.0.1", "port": $kovra_port}},
 "applications": {"bench": {"domains": [""], "paths": ["."], "title": "A small page",
                            ${REUSE_BYTES:+\"page_reuse_bytes\": $REUSE_BYTES,}
                            "routes": ["get:/ ./Public"]}}}
JSON
chmod -R a+rX "$work/site"
# The development trace of every request goes to standard error; it is part of the cost.
(cd "$work/site" && exec "$KOVRA" >/dev/null 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$kovra_port/page.md"
mkdir -p "$work/static"
curl -sf "http://127.0.0.1:$kovra_port/page.md" > "$work/static/page.html"
chmod -R a+rX "$work/static"
echo "page: $(wc -c < "$work/site/Public/page.md") bytes of document, $(wc -c < "$work/static/page.html") bytes of HTML" >&2

express_port="$(free_port)"
cat > "$work/node/server.js" <<JS
// express + markdown-it, rendering on every request like kovra without reuse: the document
// and the template are read, the document rendered and poured into the template.
const path = require('path');
const fs = require('fs/promises');
const express = require(path.join('$NODE_DIR', 'node_modules', 'express'));
const MarkdownIt = require(path.join('$NODE_DIR', 'node_modules', 'markdown-it'));
const md = new MarkdownIt();
const app = express();
app.get('/page.md', async (req, res) => {
  const [text, template, stat] = await Promise.all([
    fs.readFile(path.join(__dirname, 'page.md'), 'utf8'),
    fs.readFile(path.join(__dirname, 'template.html'), 'utf8'),
    fs.stat(path.join(__dirname, 'page.md'))]);
  const version = stat.mtime.toISOString().slice(0, 10).replace(/-/g, '');
  res.type('html').send(template.replace('{title}', 'A small page')
      .replace('{contents}', md.render(text)).replace('{version}', version));
});
app.listen($express_port, '127.0.0.1');
JS
node "$work/node/server.js" >/dev/null 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$express_port/page.md"

bench_nginx "$work/static" 2 4096 on
wait_for "http://127.0.0.1:$nginx_port/page.html"

echo "== kovra, document page" >&2
kovra="$(measure "http://127.0.0.1:$kovra_port/page.md")"
echo "== express + markdown-it, document page" >&2
express="$(measure "http://127.0.0.1:$express_port/page.md")"
echo "== nginx, the rendered page as a file" >&2
nginx="$(measure "http://127.0.0.1:$nginx_port/page.html")"

echo
echo "One document page, wrk -t1 -c$CONNECTIONS for $DURATION each, over loopback"
printf '  kovra    document page               %12s requests/s\n' "$kovra"
printf '  express  + markdown-it, same page    %12s requests/s\n' "$express"
printf '  nginx    the rendered page as a file %12s requests/s\n' "$nginx"
awk -v k="$kovra" -v e="$express" -v n="$nginx" 'BEGIN {
  if (e > 0) printf "  kovra/express %6.2f   (goal >= 10)\n", k / e
  if (n > 0) printf "  kovra/nginx   %6.2f   (goal >= 0.5)\n", k / n
}'
