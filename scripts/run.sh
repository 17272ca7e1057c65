#!/usr/bin/env bash
# The main job: installs what the build needs, builds the library, the host stand-ins and
# bt-hw-test, then runs the tool's whole test sequence and prints its pass/fail table.
# Against the embedded simulated controller by default; BTHW_TRANSPORT names another
# (unix:PATH, tcp:HOST:PORT, serial:DEV[,BAUD][,flow]).
# Usage: scripts/run.sh [bt-hw-test run OPTIONS...]   e.g. scripts/run.sh --json
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTHW_TESTS=OFF \
  -DBTHW_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${BTHW_JOBS:-$(nproc)}" --target bt-hw-test >/dev/null
# The table goes to stdout; the library's errors to stderr (BTHW_LOG_LEVEL=W adds its entry
# traces, -v every byte).
BTHW_LOG_LEVEL=${BTHW_LOG_LEVEL:-E} exec "$dir/bin/bt-hw-test" run "$@"
