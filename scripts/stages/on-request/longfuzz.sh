# The fuzz stage at length: each target to BTHW_FUZZ_RUNS executions (10^7), one after another
# unless BTHW_JOBS allows more, each with its rate and resident memory. Minutes per target at
# the rates the README gives; run by name only (scripts/test.sh longfuzz), never by CI.
set -euo pipefail
export BTHW_FUZZ_RUNS=${BTHW_FUZZ_RUNS:-10000000}
exec bash scripts/stages/60-fuzz.sh
