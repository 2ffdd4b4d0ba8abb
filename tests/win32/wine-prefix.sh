#!/bin/sh
# wine-prefix.sh setup DIR: a new, empty 32-bit Wine prefix in DIR (64-bit
# with GPBUS_WINEARCH=win64), with a wineserver and Wine's own services that
# stay up while the tests run; wine-prefix.sh cleanup DIR ends them.
# Wine's services inherit the output of the program that starts them; they
# are started here with none, so that no test's output stays open after it.
set -eu
action=$1
export WINEPREFIX="$2"
. "$(dirname "$0")/wine-arch.sh"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  setup)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    "$wine" wineboot -i </dev/null >/dev/null 2>&1
    ;;
  cleanup)
    # -k asks the wineserver to end, -w waits until it has (at once when
    # none runs).
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1
    ;;
  *)
    echo "usage: wine-prefix.sh setup|cleanup DIR" >&2
    exit 2
    ;;
esac
