#!/usr/bin/env bash
# make lint: the tree as .clang-format writes it, and clang-tidy's checks (.clang-tidy) clean
# over the sources of both programs. Runs both and fails when either finds anything.
#   scripts/lint.sh [--fix | --format]   --fix rewrites the files' formatting instead of
#   checking it; --format checks the formatting alone
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build}"
JOBS="${JOBS:-$(nproc)}"

# clang-tidy 16: the first that reads the standard library's std::source_location.
if [ "${1:-}" = "--format" ]; then
  bash scripts/deps.sh clang-format
else
  bash scripts/deps.sh clang-format clang-tidy-16
fi

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.cc' | grep -v '^example/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${sources[@]}"
else
  echo "== clang-format"
  clang-format --dry-run --Werror "${sources[@]}" || format_failed=1
fi

[ "${1:-}" = "--format" ] && exit "${format_failed:-0}"

echo "== clang-tidy"
# The compile commands of the build folder say how each file is compiled.
[ -f "$BUILD/compile_commands.json" ] ||
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
mapfile -t programs < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
# One clang-tidy a file, JOBS at a time, each bounded: a file that takes longer than
# LINT_FILE_SECONDS is a failure to look at (a check gone slow), not a run that never ends.
# Each file's report goes to its own file, so parallel runs do not interleave.
out="$BUILD/clang-tidy"
rm -rf "$out"
mkdir -p "$out"
start=$(date +%s)
printf '%s\0' "${programs[@]}" |
  xargs -0 -P "$JOBS" -I{} env OUT="$out" BUILD="$BUILD" SECONDS_EACH="${LINT_FILE_SECONDS:-600}" \
    bash -c 'log="$OUT/$(echo "$1" | tr / _)"
             timeout "$SECONDS_EACH" clang-tidy-16 -quiet -p "$BUILD" "$1" >"$log.log" 2>&1
             status=$?
             [ $status -eq 124 ] && echo "clang-tidy: $1 took over ${SECONDS_EACH}s" >"$log.timeout"
             [ $status -eq 0 ] || echo "$1" >"$log.failed"
             exit 0' _ {}
echo "clang-tidy: ${#programs[@]} files in $(( $(date +%s) - start )) s"
if compgen -G "$out/*.failed" >/dev/null; then
  cat "$out"/*.timeout 2>/dev/null || true
  grep -hE 'warning:|error:' "$out"/*.log | sort -u
  echo "clang-tidy: findings in $(cat "$out"/*.failed | wc -l) files; reports in $out/" >&2
  exit 1
fi
echo "clang-tidy: clean"
[ -z "${format_failed:-}" ] || { echo "clang-format: the formatting differs (above)" >&2; exit 1; }
