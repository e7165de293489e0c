#!/usr/bin/env bash
# CTest's cross-compiling emulator: runs one Windows program under the build tree's Wine prefix,
# on the session's display when a session is running. Wine hands the Unix environment to the
# program, so GTEST_SHUFFLE and GTEST_RANDOM_SEED set for ctest reach the GoogleTest programs.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${QVN_BUILD_DIR:?QVN_BUILD_DIR is set by the build}
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
export WINELOADER=/usr/lib/wine/wine64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;version=n,b"
if [ -f "$build/wine-session/display" ]; then
  export DISPLAY=$(cat "$build/wine-session/display")
fi
exec /usr/lib/wine/wine64 "$@"
