# The library and every test cross-built for 64-bit ARM and run under qemu-aarch64; the
# arm64 run must hold as many tests as the native one.
set -euo pipefail
source scripts/stages/common.inc
arm64_dir=build/ci-arm64

# test_count DIR [CTEST ARGS...]: the number of tests ctest lists (discovery runs the binaries).
test_count() {
  local dir=$1
  shift
  (cd "$dir" && ctest -N "$@") | sed -n 's/^Total Tests: *//p'
}

# Same build type as the native tree; no sanitizers, no benchmarks. The counts are shown even
# when a test fails.
configure_and_build "$arm64_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  "${native_args[@]}" -DBTHW_BENCH=OFF
status=0
run_tests "$arm64_dir" || status=$?

# The native tree is built here too when this stage runs on its own.
configure_and_build "$native_dir" "${native_args[@]}" >/dev/null
native=$(test_count "$native_dir" -LE '^bench$')
native_bench=$(($(test_count "$native_dir") - native))
arm64=$(test_count "$arm64_dir")
note=""
[ "$native_bench" -eq 0 ] || note=" (+$native_bench benchmark tests, build machine only)"
echo "tests: native $native$note, arm64 $arm64 under qemu-aarch64"
if [ "$arm64" != "$native" ]; then
  echo "the arm64 test count differs from the native one" >&2
  status=1
fi
exit "$status"
