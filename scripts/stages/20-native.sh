# The native build with warnings as errors, and every test.
set -euo pipefail
source scripts/stages/common.inc
build_and_test "$native_dir" "${native_args[@]}"
