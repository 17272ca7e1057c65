#!/usr/bin/env bash
# Runs every check of the project: formatting, the native build and its tests, the sanitizer
# builds, and whatever further stages stand in scripts/stages (run in name order). Installs
# what they need and serves BlueZ's virtual controller while they run.
# Usage: scripts/test.sh [STAGE...]   e.g. scripts/test.sh native asan
# The stages in scripts/stages/on-request (longfuzz) run only when named.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# BlueZ's virtual controller for the integration tests; stopped again if started here.
if ! scripts/btvirt.sh status >/dev/null; then
  scripts/btvirt.sh start
  trap 'scripts/btvirt.sh stop' EXIT
fi
export BTHW_JOBS=${BTHW_JOBS:-$(nproc)}

stages=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if [ -f scripts/stages/on-request/"$name".sh ]; then
      stages+=(scripts/stages/on-request/"$name".sh)
    else
      stages+=(scripts/stages/*-"$name".sh)
    fi
  done
else
  stages=(scripts/stages/*.sh)
fi
for stage in "${stages[@]}"; do
  [ -f "$stage" ] || { echo "no such stage: $stage" >&2; exit 2; }
  name=$(basename "$stage" .sh)
  echo "=== stage ${name#*-}"
  start=$SECONDS
  bash "$stage"
  echo "=== stage ${name#*-} passed in $((SECONDS - start)) s"
done
echo "=== all stages passed"
