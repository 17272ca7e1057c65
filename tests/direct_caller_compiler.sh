#!/usr/bin/env bash
# Builds the direct C caller with another compiler, as a PIE and as a non-PIE executable linked
# straight to the library, and runs both (under the emulator, for another architecture).
#   direct_caller_compiler.sh "CC [FLAGS]" SOURCE INCLUDE_DIR LIBRARY VENDOR_DIR [EMULATOR...]
set -euo pipefail
read -r -a cc <<<"${1:?usage: direct_caller_compiler.sh CC SOURCE INCLUDE LIBRARY VENDOR_DIR}"
source=$2 include=$3 library=$4 vendor_dir=$5
shift 5
libdir=$(dirname "$library")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for kind in pie nopie; do
  flags=(-fPIE -pie)
  [ "$kind" = nopie ] && flags=(-fno-pie -no-pie)
  "${cc[@]}" -std=c11 -Wall -Wextra -Wpedantic -Werror "${flags[@]}" -I"$include" "$source" \
    -o "$work/caller_$kind" -L"$libdir" -Wl,-rpath,"$libdir" -lbluetooth_hw_test -ldl
  echo "${cc[*]} $kind:"
  LD_LIBRARY_PATH=$vendor_dir "$@" "$work/caller_$kind" || status=1
done
exit "$status"
