# A short run of the benchmark harness, so that it keeps building and running, and the results
# database's figures; all are printed, never judged. The native tree builds it with the flags
# scripts/bench.sh uses.
set -euo pipefail
source scripts/stages/common.inc
configure_and_build "$native_dir" "${native_args[@]}" >/dev/null
"$native_dir/bench/bthw_bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 \
  --benchmark_color=false
# The results database at a line's scale: 10,000 runs of 50 measurements imported into SQLite and
# into a PostgreSQL server of its own, their summary, one run's write.
"$native_dir/bench/bthw_results_bench" --benchmark_color=false
