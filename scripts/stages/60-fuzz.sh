# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer, each for a bounded
# time (BTHW_FUZZ_SECONDS) or, with BTHW_FUZZ_RUNS, to that many executions, from a seed corpus
# of well-formed input; any finding fails the stage. Each prints its executions, their rate and
# its peak resident memory.
set -euo pipefail
source scripts/stages/common.inc
dir=build/ci-fuzz
seconds=${BTHW_FUZZ_SECONDS:-50}
runs=${BTHW_FUZZ_RUNS:-}
if [ -n "$runs" ]; then
  limit=(-runs="$runs") what="to $runs executions"
else
  limit=(-max_total_time="$seconds") what="$seconds s"
fi
cmake -S . -B "$dir" -G Ninja -DBTHW_WERROR=ON -DBTHW_FUZZ=ON -DBTHW_TESTS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBTHW_SANITIZE=address,undefined >/dev/null
targets=$(cd fuzz && ls *_fuzz.cc | sed 's/\.cc$//')
cmake --build "$dir" -j "$BTHW_JOBS" --target $targets
# No allocation stacks while fuzzing (each allocation would unwind its caller's stack, a third of
# an allocating target's time); run a finding again with ASAN_OPTIONS=malloc_context_size=30
# for them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# fuzz_one TARGET: its seeds made from the hex files, then its run; its summary (or its log's
# tail and a FAIL line) goes to DIR/fuzz/TARGET.summary, and its status is the run's.
fuzz_one() {
  local target=$1 name=${1%_fuzz}
  local seeds="$dir/fuzz/seeds-$name" corpus="$dir/fuzz/corpus-$name"
  local summary="$dir/fuzz/$target.summary"
  rm -rf "$seeds" && mkdir -p "$seeds" "$corpus"
  for seed in fuzz/seeds/"$name"/*; do
    if [ "${seed%.hex}" != "$seed" ]; then
      # Hex text to bytes, two digits at a time.
      printf "$(tr -d ' \n' <"$seed" | sed 's/../\\x&/g')" >"$seeds/$(basename "$seed" .hex)"
    else
      cp "$seed" "$seeds/"  # a text seed (a plan, a record) as it is
    fi
  done
  # fuzz/TARGET.options: further libFuzzer flags of that target, on one line.
  local options=()
  if [ -f "fuzz/$target.options" ]; then read -ra options <"fuzz/$target.options"; fi
  echo "--- $target: $what from $(ls "$seeds" | wc -l) seeds ${options[*]}" >"$summary"
  if ! (cd "$dir/fuzz" && "./$target" "${limit[@]}" ${options[@]+"${options[@]}"} -print_final_stats=1 \
        -artifact_prefix="$PWD/$target-" "corpus-$name" "seeds-$name" 2>"$target.log"); then
    { tail -n 60 "$dir/fuzz/$target.log"; echo "FAIL: $target found a fault"; } >>"$summary"
    return 1
  fi
  stat() { sed -n "s/^stat::$1: *//p" "$dir/fuzz/$target.log" | tail -n 1; }
  # Resident memory as libFuzzer's status lines give it: at the first line past a tenth of the
  # executions and at the end, to show whether it stays flat.
  local executed tenth early
  executed=$(stat number_of_executed_units) tenth=$((executed / 10))
  early=$(awk -v n="$tenth" '$1 ~ /^#[0-9]+$/ && substr($1, 2) + 0 >= n {
      for (i = 1; i < NF; i++) if ($i == "rss:") { print $(i + 1); exit } }' "$dir/fuzz/$target.log")
  echo "$target: executions $executed ($(stat average_exec_per_sec)/s)," \
    "rss ${early:-?} after $tenth, $(stat peak_rss_mb)Mb peak," \
    "corpus $(ls "$corpus" | wc -l) inputs, findings: 0" >>"$summary"
}

# The targets run side by side, as many at a time as there are jobs; their summaries in order.
for target in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$BTHW_JOBS" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait || true
# A run ended well only if its summary says so.
status=0 count=0 total=0
for target in $targets; do
  cat "$dir/fuzz/$target.summary"
  grep -q ', findings: 0$' "$dir/fuzz/$target.summary" || status=1
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz/$target.log" | tail -n 1)
  count=$((count + 1)) total=$((total + ${executions:-0}))
done
[ "$status" -eq 0 ] || exit 1
echo "fuzz: $count runs of $what, $total executions, findings: 0"
