#!/bin/sh
# check-install.sh BUILD WORK: installs the Linux build BUILD into a new
# prefix under WORK, checks what is there, and builds and runs a small C
# program against it through pkg-config and through find_package (shared
# library and static core), each on a gpbus-portd of the prefix; then the
# installed gpbus command and gpbus-vxi11d, which start their own.
set -eu
build=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
  echo "check-install.sh: $*" >&2
  exit 1
}
for f in include/gpbuslib.h lib/libgpbus.so lib/libgpbus_core.a bin/gpbus bin/gpbus-portd \
         lib/pkgconfig/gpbus.pc lib/cmake/gpbus/gpbusConfig.cmake lib/cmake/gpbus/gpbusConfigVersion.cmake; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
soname=$(objdump -p "$prefix/lib/libgpbus.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libgpbus.so.0" ] || fail "soname is '$soname', not libgpbus.so.0"
[ -e "$prefix/lib/$soname" ] || fail "no $soname"

# pkg-config
PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -o "$work/consumer_pc" "$here/consumer.c" $(pkg-config --cflags --libs gpbus) -Wl,-rpath,"$prefix/lib"

# find_package
cmake -S "$here" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null

socket="$work/portdev"
"$prefix/bin/gpbus-portd" --socket "$socket" </dev/null >"$work/portd.log" 2>&1 &
portd=$!
trap 'kill $portd 2>/dev/null || true' EXIT
tries=0
until [ -S "$socket" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || fail "gpbus-portd did not start: $(cat "$work/portd.log")"
  sleep 0.1
done
export GPBUS_PORTDEV="$socket"
for program in consumer_pc consumer/consumer_shared consumer/consumer_static; do
  out=$("$work/$program") || fail "$program: $out"
  echo "$program: $out"
done
kill $portd
wait $portd 2>/dev/null || true
trap - EXIT

# The installed command with no port driver starts the gpbus-portd beside it.
GPBUS_PORTDEV="$work/none" "$prefix/bin/gpbus" transmit "MTA LISTEN 5 DATA '*IDN?' END" || fail "installed gpbus failed"
# The installed gateway, when the build has it: it starts the gpbus-portd
# beside it too, and says so before it serves.
if [ -e "$build/bin/gpbus-vxi11d" ]; then
  [ -e "$prefix/bin/gpbus-vxi11d" ] || fail "missing bin/gpbus-vxi11d"
  GPBUS_PORTDEV="$work/none" "$prefix/bin/gpbus-vxi11d" --no-register </dev/null >"$work/vxi11d.log" 2>&1 &
  gateway=$!
  trap 'kill $gateway 2>/dev/null || true' EXIT
  tries=0
  until grep -q "serving VXI-11" "$work/vxi11d.log"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] && kill -0 $gateway 2>/dev/null || fail "gpbus-vxi11d did not start: $(cat "$work/vxi11d.log")"
    sleep 0.1
  done
  grep -q "running on the simulated bench (default bench)" "$work/vxi11d.log" || fail "gpbus-vxi11d: $(cat "$work/vxi11d.log")"
  kill $gateway
  wait $gateway 2>/dev/null || true
  trap - EXIT
fi
echo "installed: all found and working"
