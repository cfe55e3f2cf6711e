#!/usr/bin/env bash
# Races build/quirlo against cmark-gfm, a C markdown renderer, on the same content written
# once in Quirlo and once in markdown: (a) prose, sections of a title, a paragraph with bold,
# italic, a link and inline code, and a nested list; (b) mixed blocks, each section also with
# a quote, a code block and a small table (cmark-gfm with its table extension). Prints the
# median times and the ratio quirlo / cmark-gfm, then how quirlo's time grows with 4x the
# prose. cmark-gfm is only a peer to race: its output is not compared.
#
#   BUILD        the build folder holding quirlo (default build)
#   BENCH_SIZE   bytes of each Quirlo document (default 1 MiB)
#   BENCH_RUNS   timed runs per command (default 15)
#   QUIRLO       the quirlo binary to time (default BUILD/quirlo), to compare two builds
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

build=$BUILD
size=${BENCH_SIZE:-1048576}
runs=${BENCH_RUNS:-15}
quirlo=${QUIRLO:-"$(pwd)/$build/quirlo"}
[ -x "$quirlo" ] || { echo "render-vs-peer: no $quirlo; build first (make build)" >&2; exit 1; }
bench_tools cmark-gfm:cmark-gfm hyperfine:hyperfine python3:python3
bench_workdir
python3 bench/render_documents.py prose "$size" "$work/prose"
python3 bench/render_documents.py mixed "$size" "$work/mixed"
python3 bench/render_documents.py prose $((size * 4)) "$work/prose4"

# The median wall time of one command in seconds, then its mean CPU time (user + system);
# hyperfine runs it without a shell in between. On a busy machine the CPU time is the
# steadier figure.
hyperfine_median() {
    local json="$work/result.json"
    hyperfine -N --style none --warmup 2 --runs "$runs" --export-json "$json" "$1" >/dev/null 2>&1
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print(r["median"], r["user"]+r["system"])' "$json"
}

row() {  # name, quirlo command, peer command
    local q p
    q=$(hyperfine_median "$2")
    p=$(hyperfine_median "$3")
    python3 -c 'import sys; n=sys.argv[1]; q,qc=map(float,sys.argv[2].split()); p,pc=map(float,sys.argv[3].split()); print(f"{n:<8} {q*1000:10.2f} ms {p*1000:12.2f} ms {q/p:9.2f}x   cpu {qc*1000:8.2f} ms {pc*1000:8.2f} ms {qc/pc:6.2f}x")' "$1" "$q" "$p"
}

printf 'render-vs-peer: documents of %s bytes (Quirlo), median wall time of %s runs, mean CPU time\n' "$size" "$runs"
printf '%-8s %13s %15s %10s   %s\n' document quirlo cmark-gfm ratio "cpu: quirlo, cmark-gfm, ratio"
row prose "$quirlo $work/prose.qlo.md" "cmark-gfm $work/prose.md"
row mixed "$quirlo $work/mixed.qlo.md" "cmark-gfm -e table $work/mixed.md"
one=$(hyperfine_median "$quirlo $work/prose.qlo.md")
four=$(hyperfine_median "$quirlo $work/prose4.qlo.md")
python3 -c 'import sys; a,ac=map(float,sys.argv[1].split()); b,bc=map(float,sys.argv[2].split()); print(f"growth   quirlo on 4x the prose: {b*1000:.2f} ms vs {a*1000:.2f} ms = {b/a:.2f}x the time (cpu {bc/ac:.2f}x)")' "$one" "$four"

# Hostile documents and the fuzz corpus: bounded work per byte, whatever the text.
hostile_size=${BENCH_HOSTILE_SIZE:-65536}
cat fuzz/corpus/render/* > "$work/corpus.qlo.md"
printf '%-10s %13s   (%s bytes each; corpus: the fuzz corpus in one file)\n' hostile quirlo "$hostile_size"
for kind in unclosed nesting marks links corpus; do
    [ "$kind" = corpus ] || python3 bench/render_documents.py "$kind" "$hostile_size" "$work/$kind"
    t=$(hyperfine_median "$quirlo $work/$kind.qlo.md")
    python3 -c 'import sys; t,c=map(float,sys.argv[2].split()); print(f"{sys.argv[1]:<10} {t*1000:10.2f} ms   cpu {c*1000:8.2f} ms")' "$kind" "$t"
done
