# The checked-in .clang-tidy over the library and the tool; any finding fails the stage.
set -euo pipefail
source scripts/stages/common.inc
dir=build/ci-tidy
# Only the compile commands are needed, clang's, so that clang-tidy reads the same flags, one
# command per source (no unity build); the headers it reads are all there once configured, so
# nothing is built.
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBTHW_TESTS=OFF -DBTHW_BENCH=OFF -DBTHW_UNITY=OFF >/dev/null
files=$(git ls-files 'src/*.cc' 'tools/*.cc')
out="$dir/tidy.log"
printf '%s\n' $files | xargs -P "$BTHW_JOBS" -n 2 clang-tidy -p "$dir" --quiet >"$out" 2>/dev/null || true
if grep -q -E '(warning|error):' "$out"; then
  grep -A4 -E '(warning|error):' "$out"
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: $(wc -w <<<"$files") files, no findings"
