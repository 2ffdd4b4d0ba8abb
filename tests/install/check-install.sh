#!/bin/sh
# check-install.sh BUILD WORK: installs the Linux build BUILD into a new
# prefix under WORK, checks what is there, and builds and runs a small C
# program against it through pkg-config and through find_package (shared
# library and static core, also from a project of C alone), each on a
# gpbus-portd of the prefix; then docs/packaging.md's example as printed,
# and the installed gpbus command and gpbus-vxi11d, which start their own.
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
         lib/pkgconfig/gpbus.pc lib/cmake/gpbus/gpbusConfig.cmake lib/cmake/gpbus/gpbusConfigVersion.cmake \
         share/gpbus/ZAN488.INI; do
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

# The docs' project of C alone, with each of the two targets, building the
# README's C example.
source=$(cd "$here/../.." && pwd)
# block FILE INFO: the first fenced block of FILE whose info is INFO.
block() { awk -v info="$2" '$0 == "```" info {on = 1; next} on && $0 == "```" {exit} on {print}' "$1"; }
for target in gpbus core; do
  dir="$work/c-only-$target"
  mkdir -p "$dir"
  block "$source/README.md" c >"$dir/idn.c"
  block "$source/docs/packaging.md" cmake | sed "s/gpbus::gpbus)/gpbus::$target)/" >"$dir/CMakeLists.txt"
  grep -q "gpbus::$target)" "$dir/CMakeLists.txt" || fail "the docs' CMake project names no gpbus::$target"
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null || fail "c-only-$target: configure"
  cmake --build "$dir/build" >/dev/null || fail "c-only-$target: gpbus::$target does not link in a project of C alone"
done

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
for target in gpbus core; do
  out=$("$work/c-only-$target/build/idn") || fail "c-only-$target: $out"
  [ "$out" = "GPBUS SIM,DMM 100,SIM05,1.0" ] || fail "c-only-$target printed '$out'"
done
# docs/packaging.md's commands as printed, in a folder with the build at
# build/host and the README's idn.c, with a home of their own.
example="$work/example"
mkdir -p "$example/build" "$work/home"
ln -s "$build" "$example/build/host"
block "$source/README.md" c >"$example/idn.c"
block "$source/docs/packaging.md" "sh install-example" >"$example/steps.sh"
[ -s "$example/steps.sh" ] || fail "no install example in docs/packaging.md"
out=$(cd "$example" && HOME="$work/home" sh -e steps.sh) || fail "docs/packaging.md's example: $out"
[ "$(printf '%s\n' "$out" | tail -1)" = "GPBUS SIM,DMM 100,SIM05,1.0" ] || fail "docs/packaging.md's example printed '$out'"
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
