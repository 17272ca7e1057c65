#!/usr/bin/env bash
# The main job: installs what the build needs, builds the library, the host stand-ins and
# bt-hw-test, then runs the tool's default station plan and prints its verdict table.
# Against the embedded simulated controller by default, its clock ten times faster unless
# BTHW_SIM_TIME_SCALE says otherwise (1: real time); BTHW_TRANSPORT names another controller
# (unix:PATH, tcp:HOST:PORT, serial:DEV[,BAUD][,flow]).
# Usage: scripts/run.sh [bt-hw-test run OPTIONS...]   e.g. scripts/run.sh -d 2
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTHW_TESTS=OFF \
  -DBTHW_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${BTHW_JOBS:-$(nproc)}" --target bt-hw-test >/dev/null
case "${BTHW_TRANSPORT:-sim}" in
  sim | sim:*)
    if [ -z "${BTHW_SIM_TIME_SCALE:-}" ]; then
      export BTHW_SIM_TIME_SCALE=0.1
      echo "scripts/run.sh: the simulated controller's clock runs 10 times faster" \
        "(BTHW_SIM_TIME_SCALE=0.1; set it to 1 for real time)" >&2
    fi
    ;;
esac
# The table goes to stdout; the library's errors to stderr (BTHW_LOG_LEVEL=W adds its entry
# traces, -v every byte).
BTHW_LOG_LEVEL=${BTHW_LOG_LEVEL:-E} exec "$dir/bin/bt-hw-test" run "$@"
