# The HTML report and the results dashboard opened in headless Chromium, with the tool of the
# native build.
set -euo pipefail
source scripts/stages/common.inc
configure_and_build "$native_dir" "${native_args[@]}" >/dev/null
scripts/report_browser_check.sh "$native_dir/bin/bt-hw-test"
scripts/results_browser_check.sh "$native_dir/bin/bt-hw-test"
