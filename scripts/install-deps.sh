#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when any is missing:
# the host compilers and build tools, clang with libFuzzer, GoogleTest's
# sources, editline for gpbus sessions, sigrok-cli with its protocol
# decoders (the bus capture's test), the MinGW-w64 cross compilers (i686
# and x86_64), 32-bit Wine (i386 multiarch) and 64-bit Wine, Debian's PyVISA and pytest for the Python backend
# and its tests, PyMeasure for the example built on PyVISA's instrument
# libraries, pkg-config for the install test and llvm-dlltool for the
# bundle; libtirpc and rpcgen for gpbus-vxi11d, rpcbind and pyvisa-py for
# its tests.
set -euo pipefail

# With --host, only what the Linux build of the library, its tools and the
# PyVISA backend need.
packages=(cmake ninja-build g++ googletest libedit-dev python3-pyvisa
          libtirpc-dev rpcsvc-proto)  # gpbus-vxi11d's RPC layer: libtirpc and rpcgen
if [ "${1:-}" != "--host" ]; then
  packages+=(clang libclang-rt-dev
             g++-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
             g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev  # the win64 build
             wine wine32:i386 wine64 python3-pytest python3-pymeasure
             sigrok-cli libsigrokdecode4 pkgconf
             llvm  # llvm-dlltool: the bundle's gpbuslib.lib
             rpcbind python3-pyvisa-py)  # the gateway's tests: the portmapper and a VXI-11 client
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
