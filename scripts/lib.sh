# Sourced by the other scripts: the steps several of them take. Sourcing it changes nothing by itself.

# Installs those of the given Debian packages that are missing, through sudo unless run as root.
install_missing_packages() {
    local missing=() p sudo_cmd=()
    for p in "$@"; do
        [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "== installing ${missing[*]}"
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    # Through env: sudo drops the caller's environment.
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures a Linux build of the project in folder $1; further arguments go to CMake.
configure_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# Builds folder $1 on every core the script may use; further arguments name targets (default: all).
build_targets() {
    local dir=$1
    shift
    [ $# -eq 0 ] || set -- --target "$@"
    cmake --build "$dir" -j"$(nproc)" "$@"
}

# Starts the demo community in the background and waits until it has written its settings file.
#   start_demo_server SERVER SETTINGS LOG [ARGUMENTS...]
# Sets demo_server_pid and prints the server's first line (where it listens); stop it with stop_demo_server.
start_demo_server() {
    local server=$1 settings=$2 log=$3
    shift 3
    rm -f "$settings"
    "$server" --settings-file "$settings" "$@" >"$log" 2>&1 &
    demo_server_pid=$!
    for _ in $(seq 1 150); do
        [ -s "$settings" ] && break
        if ! kill -0 "$demo_server_pid" 2>/dev/null; then
            echo "The demo community did not start:" >&2
            cat "$log" >&2
            return 1
        fi
        sleep 0.1
    done
    [ -s "$settings" ] || { echo "The demo community did not start in time" >&2; return 1; }
    head -n 1 "$log"
}

stop_demo_server() {
    [ -n "${demo_server_pid:-}" ] || return 0
    kill "$demo_server_pid" 2>/dev/null || true
    wait "$demo_server_pid" 2>/dev/null || true
}

# A private Xvfb display for a machine without one (Wine needs one even for offscreen programs); sets DISPLAY and
# xvfb_pid. $1: a file for the display number.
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

# Points Wine at the prefix $1, quietly, with no Mono or Gecko prompts.
use_wine_prefix() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
    # Wine names Unix files in the locale's character set: under the POSIX locale (no LANG, as in many containers,
    # CI runners and `su -` shells) a Windows program cannot make a file whose name is not ASCII.
    [ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8
}

# Makes the Wine prefix on first use; $1 says what for.
ensure_wine_prefix() {
    [ -d "$WINEPREFIX" ] && return
    echo "$1: making the Wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
}

# A self-signed code-signing certificate for tests: DIR/NAME.pfx (password "thornmere-test") and DIR/NAME.pem.
make_test_certificate() {  # dir name subject
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "$3" -keyout "$1/$2.key" -out "$1/$2.pem" \
        -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning 2>/dev/null
    openssl pkcs12 -export -inkey "$1/$2.key" -in "$1/$2.pem" -out "$1/$2.pfx" -passout pass:thornmere-test
    rm -f "$1/$2.key"
}
