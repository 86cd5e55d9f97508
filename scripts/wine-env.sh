# Sourced by the scripts that run Windows programs under Wine. Expects WINEPREFIX to be set.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# Wine names Unix files in the locale's character set: under the POSIX locale (no LANG, as in many containers,
# CI runners and `su -` shells) a Windows program cannot make a file whose name is not ASCII.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8

# A private Xvfb display (Wine needs one even for offscreen programs); sets DISPLAY and xvfb_pid.
# $1: a file for the display number.
start_private_xvfb() {
    rm -f "$1"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$1" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 1 100); do [ -s "$1" ] && break; sleep 0.1; done
    [ -s "$1" ] || { echo "Xvfb did not start" >&2; return 1; }
    export DISPLAY=":$(cat "$1")"
}

stop_private_xvfb() {
    [ -n "${xvfb_pid:-}" ] || return 0
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
}

# Makes the Wine prefix on first use; $1 says what for.
ensure_wine_prefix() {
    [ -d "$WINEPREFIX" ] && return
    echo "$1: making the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
}
