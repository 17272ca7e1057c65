# A short run of the benchmark harness, so that it keeps building and running; its figures
# are printed, never judged.
set -euo pipefail
BTHW_BENCH_DIR=build/ci-bench scripts/bench.sh --benchmark_min_time=0.001 --benchmark_repetitions=1 \
  --benchmark_color=false
