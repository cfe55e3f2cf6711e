#!/usr/bin/env bash
# Races build/quirlo against two C markdown renderers, md4c (through bench/md4c_render.c,
# compiled here against libmd4c-html) and cmark-gfm, on the same content written once in
# Quirlo and once in markdown: (a) prose, sections of a title, a paragraph with bold,
# italic, a link and inline code, and a nested list; (b) mixed blocks, each section also with
# a quote, a code block and a small table (both peers with their table extension). The three
# commands run in alternating rounds (hyperfine's runs of one command, then the next, round
# after round) and the medians over all rounds are printed with the ratios quirlo / md4c and
# quirlo / cmark-gfm, then how quirlo's time grows with 4x the prose. The peers are only
# raced: their output is not compared.
#
#   BUILD        the build folder holding quirlo (default build)
#   BENCH_SIZE   bytes of each Quirlo document (default 1 MiB)
#   BENCH_RUNS   timed runs per command (default 15)
#   QUIRLO       the quirlo binary to time (default BUILD/quirlo), to compare two builds
#   BENCH_ROUNDS rounds of the race (default 3); each round times each command BENCH_RUNS
#                times
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

build=$BUILD
size=${BENCH_SIZE:-1048576}
runs=${BENCH_RUNS:-15}
quirlo=${QUIRLO:-"$(pwd)/$build/quirlo"}
[ -x "$quirlo" ] || { echo "render-vs-peer: no $quirlo; build first (make build)" >&2; exit 1; }
rounds=${BENCH_ROUNDS:-3}
bench_tools cmark-gfm:cmark-gfm hyperfine:hyperfine python3:python3 cc:gcc pkg-config:pkg-config
# Debian ships md4c-html.h in libmd4c-dev, beside the library's own package.
{ pkg-config --exists md4c-html && echo '#include <md4c-html.h>' | cc -E - >/dev/null; } 2>/dev/null ||
    bash scripts/deps.sh libmd4c-html0-dev libmd4c-dev
bench_workdir
md4c="$work/md4c_render"
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -O2 $(pkg-config --cflags md4c-html) bench/md4c_render.c $(pkg-config --libs md4c-html) -o "$md4c"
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

# Every run's wall time and the mean CPU time of a round, appended to FILE: the rounds of
# all commands alternate, so load that comes and goes falls on each of them alike.
hyperfine_round() {  # file, command
    local json="$work/result.json"
    hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$json" "$2" >/dev/null 2>&1
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print(" ".join(map(str, r["times"])), "cpu", r["user"]+r["system"])' "$json" >>"$1"
}

row() {  # name, quirlo command, md4c command, cmark-gfm command
    local name=$1 round
    shift
    rm -f "$work"/row.*
    for round in $(seq 1 "$rounds"); do
        hyperfine_round "$work/row.q" "$1"
        hyperfine_round "$work/row.m" "$2"
        hyperfine_round "$work/row.c" "$3"
    done
    python3 - "$name" "$work/row.q" "$work/row.m" "$work/row.c" <<'PY'
import statistics, sys
def read(path):
    times, cpus = [], []
    for line in open(path):
        wall, cpu = line.split(" cpu ")
        times += map(float, wall.split())
        cpus.append(float(cpu))
    return statistics.median(times), statistics.median(cpus)
(q, qc), (m, mc), (c, cc) = (read(p) for p in sys.argv[2:])
print(f"{sys.argv[1]:<8} {q*1000:9.2f} ms {m*1000:9.2f} ms {c*1000:9.2f} ms {q/m:8.2f}x {q/c:8.2f}x"
      f"   cpu {qc*1000:8.2f} {mc*1000:8.2f} {cc*1000:8.2f} ms {qc/mc:6.2f}x {qc/cc:6.2f}x")
PY
}

printf 'render-vs-peer: documents of %s bytes (Quirlo), median wall time of %s rounds x %s runs, median CPU time of the rounds\n' "$size" "$rounds" "$runs"
printf '%-8s %12s %12s %12s %9s %9s   %s\n' document quirlo md4c cmark-gfm q/md4c q/cmark "cpu: quirlo, md4c, cmark-gfm, ratios"
row prose "$quirlo $work/prose.qlo.md" "$md4c $work/prose.md" "cmark-gfm $work/prose.md"
row mixed "$quirlo $work/mixed.qlo.md" "$md4c $work/mixed.md" "cmark-gfm -e table $work/mixed.md"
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
