#!/bin/sh
# Runs a Windows program under Wine in the build's throw-away prefix
# (GPBUS_WINEPREFIX), which wine-prefix.sh made.
set -eu
: "${GPBUS_WINEPREFIX:?GPBUS_WINEPREFIX names the Wine prefix of the test run}"
export WINEPREFIX="$GPBUS_WINEPREFIX"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
