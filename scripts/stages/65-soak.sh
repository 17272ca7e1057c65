# The soak run: ten thousand command exchanges of every kind, readers included, against the
# host transport's simulated controller, with not one failure allowed; its figures printed.
set -euo pipefail
source scripts/stages/common.inc
configure_and_build "$native_dir" "${native_args[@]}" >/dev/null
"$native_dir/tests/transport/transport_soak" "${BTHW_SOAK_EXCHANGES:-10000}"
