# Every test under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
source scripts/stages/common.inc
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
build_and_test build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DBTHW_SANITIZE=address,undefined -DBTHW_BENCH=OFF
print_figures build/ci-asan
