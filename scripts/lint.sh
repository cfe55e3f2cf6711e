#!/usr/bin/env bash
# make lint: the tree as .clang-format writes it, and clang-tidy's checks (.clang-tidy) clean
# over the sources of both programs. Fails on the first kind of finding it meets.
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
  clang-format --dry-run --Werror "${sources[@]}"
fi

[ "${1:-}" = "--format" ] && exit 0

echo "== clang-tidy"
# The compile commands of the build folder say how each file is compiled.
[ -f "$BUILD/compile_commands.json" ] ||
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
mapfile -t programs < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
run-clang-tidy-16 -quiet -p "$BUILD" -j "$JOBS" "${programs[@]}" > "$BUILD/clang-tidy.txt" 2>&1 ||
  { grep -E 'warning:|error:' "$BUILD/clang-tidy.txt" | sort -u; exit 1; }
echo "clang-tidy: clean (${#programs[@]} files)"
