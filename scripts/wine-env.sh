# Sourced by the scripts: a private Wine prefix in the build tree, quiet and without dialogs
# of Wine's own. Creates the prefix on first use.
: "${INSUR_ROOT:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export WINEPREFIX="${WINEPREFIX:-$INSUR_ROOT/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32

insur_wine_prefix() {
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        mkdir -p "$(dirname "$WINEPREFIX")"
        # Several test runs may start at once; the first one creates the prefix.
        (
            flock 9
            if [[ ! -f $WINEPREFIX/system.reg ]]; then
                DISPLAY= wineboot -i >/dev/null 2>&1
                wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
                    >/dev/null 2>&1
                wineserver -w
            fi
        ) 9>"$WINEPREFIX.lock"
    fi
}
