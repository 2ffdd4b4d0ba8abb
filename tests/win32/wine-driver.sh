#!/bin/sh
# wine-driver.sh setup DIR DRIVER FOREIGN [BENCH]: a new 32-bit Wine prefix
# (64-bit with GPBUS_WINEARCH=win64, for a driver and a foreign library of
# that width) in DIR with a persistent wineserver, the simulated bench's kernel driver
# DRIVER (a .sys) installed as the service gpbus-sim and started (on the
# bench file BENCH when given, through the service's Parameters\BenchFile),
# and the simulated foreign library FOREIGN in the system directory as
# gpib-32.dll.
# wine-driver.sh cleanup DIR: ends that prefix's wineserver, and with it the
# driver.
set -eu
action=$1
export WINEPREFIX="$2"
. "$(dirname "$0")/wine-arch.sh"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
service=gpbus-sim

quiet() { "$@" </dev/null >/dev/null 2>&1; }

running() { "$wine" sc query "$service" </dev/null 2>/dev/null | grep -q 'STATE.*RUNNING'; }
exists() { "$wine" sc query "$service" </dev/null >/dev/null 2>&1 && "$wine" sc query "$service" </dev/null 2>&1 | grep -q SERVICE_NAME; }

# The service manager of a new prefix refuses requests until it has
# finished starting Wine's own drivers, so each step is retried a bounded
# number of times.
retry() {
  what=$1
  shift
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then
      echo "wine-driver.sh: $what did not succeed" >&2
      return 1
    fi
    sleep 1
  done
}

create() {
  quiet "$wine" sc create "$service" type= kernel start= demand "binPath=" "C:\\windows\\system32\\drivers\\$service.sys"
  exists
}

start() {
  quiet "$wine" sc start "$service"
  running
}

case "$action" in
  setup)
    driver=$3
    foreign=$4
    bench=${5:-}
    quiet wineserver -k || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The prefix is built in a session of its own, which ends by itself
    # once every process wineboot started has finished (-w waits for that):
    # ended early, it can leave the prefix half made. Its service manager
    # also keeps its database locked; a new session's starts services.
    quiet "$wine" wineboot -i
    quiet wineserver -w
    quiet wineserver -p
    system="$WINEPREFIX/drive_c/windows/system32"
    cp "$driver" "$system/drivers/$service.sys"
    cp "$foreign" "$system/gpib-32.dll"
    retry "creating the service $service" create
    if [ -n "$bench" ]; then
      quiet "$wine" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service\\Parameters" \
        /v BenchFile /t REG_SZ /d "$(winepath -w "$bench" 2>/dev/null)" /f
    fi
    retry "starting the service $service" start
    ;;
  cleanup)
    # -k asks the wineserver to end, -w waits until it has (at once when
    # none runs), so that the run leaves nothing behind.
    quiet wineserver -k || true
    quiet wineserver -w
    ;;
  *)
    echo "usage: wine-driver.sh setup DIR DRIVER FOREIGN [BENCH] | cleanup DIR" >&2
    exit 2
    ;;
esac
