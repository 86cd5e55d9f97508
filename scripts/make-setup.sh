#!/usr/bin/env bash
# Makes the per-user setup of a package folder with makensis (windows/installer.nsi):
#   make-setup.sh PACKAGE_FOLDER VERSION SETUP.exe
# It installs exactly the folder's files, with a list of them (installed-files.txt) that the uninstaller and
# the next setup read. With THORNMERE_SIGN_PFX set, the uninstaller inside it is signed (scripts/sign-file.sh);
# the caller signs the setup itself.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
package=$(cd "$1" && pwd)
version=$2
out=$(realpath -m "$3")
[ -f "$package/ThornmereLauncher.exe" ] || { echo "make-setup: $package holds no ThornmereLauncher.exe" >&2; exit 1; }
[[ $version =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] ||
    { echo "make-setup: the version $version is not one to four numbers joined by dots" >&2; exit 1; }
# Windows' version information has four numbers.
file_version=$version
while [[ $file_version =~ ^[0-9]+(\.[0-9]+){0,2}$ ]]; do file_version+=.0; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Files first, then folders deepest first (a trailing backslash marks one), so that removing them in order
# empties each folder before it is removed. The setup reads the list as plain ASCII.
(
    cd "$package"
    find . -type f | sed 's|^\./||' | LC_ALL=C sort
    find . -mindepth 1 -type d | sed 's|^\./||; s|$|/|' | LC_ALL=C sort -r
) | tr / '\\' | sed 's/$/\r/' >"$work/installed-files.txt"
if LC_ALL=C grep -q '[^ -~'$'\r'']' "$work/installed-files.txt"; then
    echo "make-setup: a file name in $package is not plain ASCII:" >&2
    LC_ALL=C grep '[^ -~'$'\r'']' "$work/installed-files.txt" >&2
    exit 1
fi
# The notices page reads UTF-8 only with a byte-order mark.
{ printf '\xef\xbb\xbf'; cat "$package/licenses/NOTICE.txt"; } >"$work/NOTICE.txt"

defines=(
    -DVERSION="$version" -DFILE_VERSION="$file_version" -DPACKAGE_DIR="$package"
    -DFILE_LIST="$work/installed-files.txt" -DOUTFILE="$out"
    -DICON="$package/assets/thornmere.ico" -DNOTICE="$work/NOTICE.txt" -DSIZE_KB="$(du -sk "$package" | cut -f1)"
)
[ -z "${THORNMERE_SIGN_PFX:-}" ] || defines+=(-DSIGN_COMMAND="$here/sign-file.sh")
mkdir -p "$(dirname "$out")"
rm -f "$out"
if ! makensis -V2 -NOCD "${defines[@]}" "$here/../windows/installer.nsi" >"$work/makensis.log" 2>&1; then
    cat "$work/makensis.log" >&2
    echo "make-setup: makensis failed" >&2
    exit 1
fi
[ -s "$out" ] || { echo "make-setup: makensis wrote no $out" >&2; exit 1; }
