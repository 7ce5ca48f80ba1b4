# Sourced by the Windows scripts: a Wine prefix of this checkout's own, an X
# server (Wine hangs at exit without one, even for offscreen programs) and a
# persistent wineserver, and a program that holds Wine's desktop for the
# whole run (scripts/wine-desktop.c), so that each Windows process starts and
# ends in a fraction of a second. wine_env_start sets WINEPREFIX, DISPLAY and
# WINEDLLOVERRIDES; wine_env_stop ends what it started.
: "${here:?}"
export WINEPREFIX="${WINEPREFIX:-$here/.cache/wine}"
export WINEARCH=win64
# No Mono or Gecko in Debian: their add-on prompts stay away.
export WINEDLLOVERRIDES="mscoree,mshtml=d"
export WINEDEBUG="${WINEDEBUG:--all}"
wine_xvfb=""
wine_desktop=""

wine_env_start() {
  local display
  for display in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] || break
  done
  Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  wine_xvfb=$!
  export DISPLAY=":$display"
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
  done
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: making the prefix $WINEPREFIX" >&2
  fi
  wineserver -p
  # Its exit code is not the prefix's state (making one answers 2 here).
  wineboot -i >/dev/null 2>&1 || true
  # A crash prints its backtrace and ends the process: no dialog waits for a
  # click.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d 'winedbg --auto %ld %ld' /f >/dev/null 2>&1
  # The desktop lives from here to wine_env_stop (see scripts/wine-desktop.c).
  local holder="$WINEPREFIX/wine-desktop.exe" source="$here/scripts/wine-desktop.c"
  if [ ! -f "$holder" ] || [ "$source" -nt "$holder" ]; then
    x86_64-w64-mingw32-gcc-posix -O2 -mwindows -o "$holder" "$source"
  fi
  local ready="$WINEPREFIX/wine-desktop.ready"
  rm -f "$ready"
  wine "$holder" "$(wine_path "$ready")" </dev/null >/dev/null 2>&1 &
  wine_desktop=$!
  for _ in $(seq 300); do
    [ -e "$ready" ] && break
    sleep 0.1
  done
  [ -e "$ready" ] || echo "wine: the desktop holder did not start; tests may wait on Wine's desktop" >&2
}

wine_env_stop() {
  wineserver -k 2>/dev/null || true
  if [ -n "$wine_desktop" ]; then wait "$wine_desktop" 2>/dev/null || true; fi
  if [ -n "$wine_xvfb" ]; then
    kill "$wine_xvfb" 2>/dev/null || true
    wait "$wine_xvfb" 2>/dev/null || true
  fi
}

# A Linux path as Wine's programs see it (drive Z: is the Linux root).
wine_path() { printf 'Z:%s' "$(printf '%s' "$1" | tr '/' '\\')"; }
