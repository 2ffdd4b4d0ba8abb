#!/bin/sh
# Runs a Windows program under Wine in the build's throw-away prefix
# (GPBUS_WINEPREFIX), which wine-prefix.sh made: 32-bit, or 64-bit when
# GPBUS_WINEARCH is win64 (wine-arch.sh).
set -eu
: "${GPBUS_WINEPREFIX:?GPBUS_WINEPREFIX names the Wine prefix of the test run}"
export WINEPREFIX="$GPBUS_WINEPREFIX"
. "$(dirname "$0")/wine-arch.sh"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
exec "$wine" "$@"
