# Source formatting matches .clang-format.
set -euo pipefail
files=$(git ls-files '*.cc' '*.h' '*.c')
clang-format --dry-run --Werror $files
echo "$(wc -w <<<"$files") files formatted"
