#!/usr/bin/env bash
# Starts or stops the Wine session of one build tree: a private prefix inside the tree (created
# once, then reused), an Xvfb on a free display and a persistent wineserver. Everything started
# here is stopped again by process id. Separate build trees have separate sessions, so two test
# runs on one machine do not disturb each other.
#
#   wine-session.sh start <build-dir>
#   wine-session.sh stop  <build-dir>
set -euo pipefail

action=${1:?start or stop}
build=$(cd "${2:?build directory}" && pwd)
state="$build/wine-session"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEARCH=win64
export WINELOADER=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

stop_pid() {
  local file=$1
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  rm -f "$file"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

case "$action" in
start)
  mkdir -p "$state"
  # A session left behind by an interrupted run is stopped first.
  if [ -f "$state/wineserver.pid" ] && kill -0 "$(cat "$state/wineserver.pid")" 2>/dev/null; then
    "$wineserver" -k 2>/dev/null || true
  fi
  stop_pid "$state/wineserver.pid"
  stop_pid "$state/xvfb.pid"

  # Xvfb picks a free display itself and reports its number on the pipe.
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x720x24 -nolisten tcp >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"
  display=""
  for _ in $(seq 100); do
    if read -r -t 0.1 -u "$fd" display && [ -n "$display" ]; then break; fi
  done
  exec {fd}>&-
  [ -n "$display" ] || { echo "Xvfb did not report a display" >&2; exit 1; }
  echo ":$display" >"$state/display"
  export DISPLAY=":$display"

  # A new prefix is made before the session's server starts, under a server of its own, and
  # "wineserver -w" waits until that server has ended: Wine's first boot of a prefix goes on in
  # the background after wineboot returns, and the session then starts from a finished prefix
  # with a single set of service processes. Plain wineboot, not "wineboot -i": on a new prefix
  # Wine runs its own first boot, and an explicit -i on top of it starts a second service
  # manager in the same session; RpcSs then never starts, and every process that needs it
  # (explorer.exe, which the first window of a test starts) waits 10 s for it in vain.
  if [ ! -f "$WINEPREFIX/.qvn-prefix-ready" ]; then
    "$wine" wineboot >"$state/wineboot.log" 2>&1 </dev/null || true
    # A crash must end the process at once instead of waiting in the debugger.
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
      >>"$state/wineboot.log" 2>&1
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f \
      >>"$state/wineboot.log" 2>&1
    "$wineserver" -w
    [ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "the Wine prefix was not created" >&2; exit 1; }
    touch "$WINEPREFIX/.qvn-prefix-ready"
  fi

  # Foreground mode keeps the server our child, so its pid is the one we stop.
  setsid "$wineserver" -f -p >"$state/wineserver.log" 2>&1 </dev/null &
  echo $! >"$state/wineserver.pid"

  # Start Wine's service processes now, with their output in a log: started by a test instead,
  # they would inherit the test's output pipe and keep it open after the test ends.
  "$wine" wineboot >"$state/services.log" 2>&1 </dev/null || true
  echo "wine session: prefix=$WINEPREFIX display=:$display"
  ;;
stop)
  # Wine's own service processes belong to the server: ask it to end them, then stop it.
  if [ -f "$state/wineserver.pid" ] && kill -0 "$(cat "$state/wineserver.pid")" 2>/dev/null; then
    "$wineserver" -k 2>/dev/null || true
  fi
  stop_pid "$state/wineserver.pid"
  stop_pid "$state/xvfb.pid"
  rm -f "$state/display"
  echo "wine session stopped"
  ;;
*)
  echo "usage: $0 start|stop <build-dir>" >&2
  exit 2
  ;;
esac
