# Sourced by the scripts: a private Wine prefix in the build tree, quiet and without dialogs
# of Wine's own. Creates the prefix on first use.
: "${INSUR_ROOT:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export WINEPREFIX="${WINEPREFIX:-$INSUR_ROOT/build/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32

insur_wine_prefix() {
    if [[ ! -f $WINEPREFIX/system.reg || ! -f $WINEPREFIX/.insur-display ]]; then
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
            # The test display has no window manager. Wine then draws the frames itself
            # (captions and close boxes can be seen and clicked), does not wait for a window
            # manager's answer to every show and hide (2 s each), and needs its own fonts for
            # the frames' glyphs and dialogs, which this build of Wine does not find where it
            # installs them.
            if [[ ! -f $WINEPREFIX/.insur-display ]]; then
                for option in Decorated Managed; do
                    wine reg add 'HKCU\Software\Wine\X11 Driver' /v $option /t REG_SZ /d N /f \
                        >/dev/null 2>&1
                done
                cp /usr/share/wine/fonts/{marlett,tahoma,tahomabd}.ttf \
                    "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
                # Programs started before the change would keep the old desktop.
                wineserver -w
                touch "$WINEPREFIX/.insur-display"
            fi
        ) 9>"$WINEPREFIX.lock"
    fi
}
