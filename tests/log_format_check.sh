#!/usr/bin/env bash
# The library's log formats are checked by the compiler: the snippet's well-formed calls
# compile with the library's format warnings as errors, and each mistake fails to compile.
#   log_format_check.sh CXX SOURCE_DIR
set -uo pipefail
cxx=${1:?usage: log_format_check.sh CXX SOURCE_DIR}
src=${2:?usage: log_format_check.sh CXX SOURCE_DIR}
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wformat=2 -Werror -I"$src/src" -I"$src/include")
snippet=$src/tests/log_format_snippet.cc
status=0
if ! out=$("$cxx" "${flags[@]}" "$snippet" 2>&1); then
  echo "FAIL: the well-formed log calls do not compile:"
  echo "$out"
  status=1
fi
for mistake in WRONG_CONVERSION WRONG_CONVERSION_IN_A_TABLE MISSING_ARGUMENT FORMAT_IN_A_VARIABLE; do
  if out=$("$cxx" "${flags[@]}" -D"$mistake" "$snippet" 2>&1); then
    echo "FAIL: $mistake compiles"
    status=1
  elif ! grep -q -E -- '\[-W(error[=,]-?W?)?format' <<<"$out"; then
    echo "FAIL: $mistake fails for another reason than its format:"
    echo "$out"
    status=1
  else
    echo "ok: $mistake refused: $(grep -m1 -E -- '\[-W(error[=,]-?W?)?format' <<<"$out")"
  fi
done
exit "$status"
