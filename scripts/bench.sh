#!/usr/bin/env bash
# Builds the benchmark harness (optimised as the native CI build, no sanitizers) and runs it:
# every benchmark, then the summary of ratios against their goals and the stripped library's
# size. Extra arguments go to Google Benchmark and win over the defaults below, e.g.
#   scripts/bench.sh --benchmark_filter=monitor
#   scripts/bench.sh --benchmark_min_time=0.001 --benchmark_repetitions=1   (a smoke run)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=${BTHW_BENCH_DIR:-build/bench}
jobs=${BTHW_JOBS:-$(nproc)}
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B "$dir" -G Ninja -DBTHW_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTHW_BENCH=ON \
  -DBTHW_TESTS=OFF -DBTHW_SANITIZE= >/dev/null
cmake --build "$dir" -j "$jobs" --target bthw_bench
# Repetitions in random order, reported by their median, steady the nanosecond figures.
exec "$dir/bench/bthw_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true "$@"
