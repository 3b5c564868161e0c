# Sourced by the scripts: a private Wine prefix in the build tree, quiet and without dialogs
# of Wine's own. Creates the prefix on first use.
# INSUR_WINE_ARCH picks the prefix's kind: win32 (the default) or win64, where the 32-bit
# programs run under WoW64 as on 64-bit Windows. Each kind has a prefix of its own, since Wine
# refuses a prefix of the other kind.
: "${INSUR_ROOT:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export INSUR_WINE_ARCH="${INSUR_WINE_ARCH:-win32}"
case $INSUR_WINE_ARCH in
win32) insur_own_prefix=$INSUR_ROOT/build/wineprefix ;;
win64) insur_own_prefix=$INSUR_ROOT/build/wineprefix64 ;;
*)
    echo "wine-env.sh: INSUR_WINE_ARCH is win32 or win64, not '$INSUR_WINE_ARCH'" >&2
    return 1
    ;;
esac
# A prefix given from outside is kept. One of this tree's own follows INSUR_WINE_ARCH, so that a
# shell that sourced this file for one kind can source it again for the other.
case ${WINEPREFIX:-} in
"" | "$INSUR_ROOT/build/wineprefix" | "$INSUR_ROOT/build/wineprefix64")
    export WINEPREFIX=$insur_own_prefix
    ;;
esac
unset insur_own_prefix
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=$INSUR_WINE_ARCH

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
