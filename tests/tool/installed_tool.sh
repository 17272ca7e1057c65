#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and runs the installed tool from elsewhere with no
# LD_LIBRARY_PATH: it must find the library, the log library and the vendor transport through
# its own RUNPATH, and it must not link the library it loads; the installed library's RUNPATH
# names its own folder alone.
# Usage: installed_tool.sh BUILD_DIR PREFIX [LAUNCHER...]   (LAUNCHER: an emulator, cross builds)
set -euo pipefail
build=${1:?usage: installed_tool.sh BUILD_DIR PREFIX [LAUNCHER...]}
prefix=${2:?usage: installed_tool.sh BUILD_DIR PREFIX [LAUNCHER...]}
shift 2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
tool="$prefix/bin/bt-hw-test"
status=0
fail() { echo "FAIL: $*"; status=1; }

dynamic=$(${READELF:-readelf} -d -W "$tool")
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
libdir=$(dirname "$(find "$prefix" -name liblog.so)")
[ "$runpath" = "\$ORIGIN/../${libdir#"$prefix"/}" ] || fail "RUNPATH is '$runpath', not \$ORIGIN/../${libdir#"$prefix"/}"
case ":$runpath:" in *::*) fail "RUNPATH has an empty entry, the working directory" ;; esac
# The library finds the log library beside it; the build tree's folders mean nothing here.
library=$(find "$prefix" -name libbluetooth_hw_test.so)
library_runpath=$(${READELF:-readelf} -d -W "$library" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$library_runpath" = "\$ORIGIN" ] || fail "the library's RUNPATH is '$library_runpath', not \$ORIGIN"
if grep -Eq 'NEEDED.*\[(libbluetooth_hw_test|libbluetooth_zel_pure|liblog)\.so\]' <<<"$dynamic"; then
  fail "the tool links what it should load at run time"
fi

cd /
out=$(env -u LD_LIBRARY_PATH BTHW_TRANSPORT=sim BTHW_SIM_TIME_SCALE=0.001 BTHW_LOG_LEVEL=E \
  "$@" "$tool" reset 2>&1) || fail "installed tool: $out"
# The first line names the controller, the second is the result.
[ "$(printf '%s\n' "$out" | tail -n 1)" = "reset: ok" ] || fail "installed tool printed: $out"
case "$out" in "controller 00:5e:10:00:00:00, "*) ;; *) fail "no controller line: $out" ;; esac
# The default plan is installed beside the tool, and passes on the simulator; its record goes
# where --record says (by default it would be under the working directory, /).
plan_file="$prefix/share/bt-hw-test/plans/default.toml"
[ -f "$plan_file" ] || fail "the default plan is not installed"
table=$(env -u LD_LIBRARY_PATH BTHW_TRANSPORT=sim BTHW_SIM_TIME_SCALE=0.01 BTHW_LOG_LEVEL=F \
  "$@" "$tool" plan "$plan_file" --record "$prefix/record" 2>"$prefix/plan.err") ||
  fail "installed tool plan: $table $(cat "$prefix/plan.err")"
[ "$(tail -n 1 <<<"$table" | cut -d' ' -f1-2)" = "default: PASS" ] || fail "installed plan printed: $table"
[ -f "$prefix/record/record.json" ] && [ -f "$prefix/record/report.html" ] ||
  fail "the installed plan left no record in $prefix/record: $(cat "$prefix/plan.err")"
[ "$status" -eq 0 ] && echo "installed tool in $prefix: $out"
exit "$status"
