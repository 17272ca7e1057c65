# Every test under ThreadSanitizer.
set -euo pipefail
source scripts/stages/common.inc
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build_and_test build/ci-tsan -DCMAKE_BUILD_TYPE=Debug -DBTHW_SANITIZE=thread -DBTHW_BENCH=OFF
print_figures build/ci-tsan
