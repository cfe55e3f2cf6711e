#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each in turn for FUZZ_SECONDS. Each run grows a scratch corpus seeded from the
# committed one, which is never written to. Exits non-zero when a target finds anything; the
# input that did it is kept in the scratch folder, whose path is printed.
#
#   FUZZ_SECONDS  time per target (default 300)
#   FUZZ_TARGETS  the targets to run (default "render config request render_differential h2")
#   KOVRA_DIFFERENTIAL_DOCUMENTS  generated documents render_differential compares before it
#                 starts fuzzing (default 20000)
#   FUZZ_BUILD    the build folder (default build-fuzz)
#   FUZZ_CXX      the clang++ to build with (default clang++-16)
#   JOBS          build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-300}
targets=${FUZZ_TARGETS:-render config request render_differential h2}
# render_differential first compares this many seeded generated documents and every committed
# document with the frozen copy of the renderer's engine, then fuzzes the comparison.
export KOVRA_DIFFERENTIAL_DOCUMENTS=${KOVRA_DIFFERENTIAL_DOCUMENTS:-20000}
build=${FUZZ_BUILD:-build-fuzz}
cxx=${FUZZ_CXX:-clang++-16}
jobs=${JOBS:-2}

# clang 16 is the first of Debian's clang versions that compiles the sources with the
# system's C++ library (std::source_location needs it); its runtime package holds libFuzzer,
# and llvm-16 the symbolizer that reads its debug information.
bash scripts/deps.sh clang-16 libclang-rt-16-dev llvm-16
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
# A smaller quarantine than the default 256 MiB: the freed memory held back to catch late
# uses otherwise dominates the resident size, and a slow run finds less.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOVRA_FUZZ=ON -DKOVRA_TESTS=OFF -DKOVRA_BENCH=OFF >/dev/null
for target in $targets; do fuzz_targets+=("fuzz_$target"); done
cmake --build "$build" -j "$jobs" --target "${fuzz_targets[@]}"

# Per target: the longest input worth trying and its dictionary. A request may be longer than
# the 16 KiB head limit, so that the limit itself is reached.
# An h2 input is frames after the preface: a few KiB hold many streams and every frame type.
declare -A max_len=([render]=8192 [config]=4096 [request]=20000 [render_differential]=8192
                    [h2]=8192)
declare -A dict=([render]=quirlo.dict [config]=json.dict [request]=http.dict
                 [render_differential]=quirlo.dict [h2]=h2.dict)
declare -A corpus=([render]=render [config]=config [request]=request [render_differential]=render
                   [h2]=h2)

root=$(pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kovra-fuzz.XXXXXX")
echo "fuzz: scratch folder $scratch"
failed=()
for target in $targets; do
    work="$scratch/$target"
    mkdir -p "$work/corpus" "$work/artifacts" "$work/cwd"
    echo "fuzz: $target for ${seconds}s"
    # The working folder is an empty scratch one: configuration inputs that name relative
    # files find nothing of the repository there. Standard error of the target (the request
    # trace) is closed; libFuzzer and the sanitizers still report on their own copy of it.
    status=0
    (cd "$work/cwd" && "$root/$build/fuzz/fuzz_$target" \
        -max_total_time="$seconds" -max_len="${max_len[$target]}" \
        -dict="$root/fuzz/dict/${dict[$target]}" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "$root/fuzz/corpus/${corpus[$target]}" \
        "$root/fuzz/regressions/${corpus[$target]}") \
        >"$work/log" 2>&1 || status=$?
    grep -E '^fuzz_render_differential:|^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" || true
    echo "fuzz: $target scratch corpus: $(ls "$work/corpus" | wc -l) files"
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
        echo "fuzz: $target FOUND something (exit $status); see $work/log and $work/artifacts" >&2
        grep -E 'ERROR|SUMMARY|fuzz_|Test unit written' "$work/log" | head -20 >&2 || true
        failed+=("$target")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: findings in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: no findings ($targets, ${seconds}s each)"
