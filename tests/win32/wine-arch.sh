# Sourced by the Wine scripts: the prefix's architecture from GPBUS_WINEARCH
# (win32, the default, or win64) into WINEARCH, and in $wine the loader
# that runs the prefix's own programs (sc, reg, wineboot) at that width:
# Debian's wine is the 32-bit loader when wine32 is installed, wine64 the
# 64-bit one (a 64-bit test program runs under either).
export WINEARCH="${GPBUS_WINEARCH:-win32}"
wine=wine
if [ "$WINEARCH" = win64 ]; then
  wine=wine64
  command -v wine64 >/dev/null 2>&1 || wine=/usr/lib/wine/wine64
fi
