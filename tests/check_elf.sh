#!/usr/bin/env bash
# Checks a built libbluetooth_hw_test.so: its soname, that it exports exactly the public names,
# and its hardening (full RELRO with immediate binding, non-executable stack).
set -euo pipefail
lib=${1:?usage: check_elf.sh LIBRARY}
readelf=${READELF:-readelf}
status=0
fail() { echo "FAIL: $*"; status=1; }

expected="HW_TEST_BT_Inquiry
HW_TEST_BT_LE_Enhanced_Rx_start
HW_TEST_BT_LE_Enhanced_Tx_start
HW_TEST_BT_LE_Rx_end
HW_TEST_BT_LE_Rx_start
HW_TEST_BT_LE_Tx_end
HW_TEST_BT_LE_Tx_start
HW_TEST_BT_NonSignalRx_end
HW_TEST_BT_NonSignalRx_start
HW_TEST_BT_TestMode_enter
HW_TEST_BT_TestMode_exit
HW_TEST_BT_TxOnlyTest_end
HW_TEST_BT_TxOnlyTest_start
HW_TEST_BT_deinit
HW_TEST_BT_init
HW_TEST_BT_reset
bt_init
bt_receive_data
bt_restore
bt_send_data"

# Defined dynamic symbols: section index not UND, binding GLOBAL or WEAK.
exported=$("$readelf" --dyn-syms -W "$lib" |
  awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' |
  sed 's/@.*//' | LC_ALL=C sort -u)
if [ "$exported" != "$expected" ]; then
  fail "exported names differ from the public ones:"
  diff <(echo "$expected") <(echo "$exported") || true
fi
for data in bt_init bt_restore bt_send_data bt_receive_data; do
  "$readelf" --dyn-syms -W "$lib" | awk -v n="$data" '$8 == n && $4 == "OBJECT" {found=1} END {exit !found}' ||
    fail "$data is not an exported data object"
done

dynamic=$("$readelf" -d -W "$lib")
grep -q '(SONAME).*\[libbluetooth_hw_test.so\]' <<<"$dynamic" || fail "soname is not libbluetooth_hw_test.so"
grep -q 'BIND_NOW' <<<"$dynamic" || fail "no immediate binding (BIND_NOW)"
grep -q 'NEEDED.*\[liblog.so\]' <<<"$dynamic" || fail "__android_log_print is not taken from liblog.so"
headers=$("$readelf" -l -W "$lib")
grep -q 'GNU_RELRO' <<<"$headers" || fail "no RELRO segment"
stack=$(awk '$1 == "GNU_STACK" {print $7}' <<<"$headers")
[ -n "$stack" ] || fail "no GNU_STACK header"
[[ "$stack" != *E* ]] || fail "executable stack ($stack)"
"$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" {print $8}' | grep -q '^__android_log_print' ||
  fail "__android_log_print is not an imported symbol"

[ "$status" -eq 0 ] && echo "ELF checks passed: $lib ($(wc -l <<<"$exported") exported names)"
exit "$status"
