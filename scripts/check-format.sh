#!/usr/bin/env bash
# Checks that every tracked C++ source and header is laid out as .clang-format says, with Debian 12's clang-format 14
# (scripts/install-deps.sh installs it). On a difference it names the files and the command that formats them.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format) ||
    { echo "check-format: clang-format is missing; scripts/install-deps.sh installs it" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
[ ${#files[@]} -gt 0 ] || { echo "check-format: no tracked C++ files; run it in a clone" >&2; exit 1; }
differ=()
for f in "${files[@]}"; do
    "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    {
        echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:"
        printf '    %s\n' "${differ[@]}"
        echo "check-format: format them with"
        echo "    $(basename "$format") -i ${differ[*]}"
    } >&2
    exit 1
fi
echo "check-format: all ${#files[@]} C++ files follow .clang-format"
