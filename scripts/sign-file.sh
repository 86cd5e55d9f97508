#!/usr/bin/env bash
# Signs Windows programs in place with osslsigncode (Authenticode, SHA-256, no timestamp server):
#   THORNMERE_SIGN_PFX=cert.pfx THORNMERE_SIGN_PASSWORD=… sign-file.sh FILE.exe…
# The password comes from the environment and reaches osslsigncode on its standard input, so it shows on no
# command line. scripts/windows.sh calls it for the launcher, the setup and (through makensis) the uninstaller.
set -euo pipefail
pfx=${THORNMERE_SIGN_PFX:?sign-file: THORNMERE_SIGN_PFX names no certificate}
[ -f "$pfx" ] || { echo "sign-file: no certificate at $pfx" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# osslsigncode takes no empty password from its input: a certificate without one gets none.
password=()
[ -z "${THORNMERE_SIGN_PASSWORD:-}" ] || password=(-readpass /dev/stdin)
for f in "$@"; do
    # osslsigncode writes a new file only.
    signed=$work/$(basename "$f")
    if ! printf '%s' "${THORNMERE_SIGN_PASSWORD:-}" |
        osslsigncode sign -pkcs12 "$pfx" "${password[@]}" -h sha256 -n "Thornmere Launcher" \
            -in "$f" -out "$signed" >/dev/null; then
        echo "sign-file: signing $f with $pfx failed" >&2
        exit 1
    fi
    chmod --reference="$f" "$signed"
    mv -f "$signed" "$f"
done
