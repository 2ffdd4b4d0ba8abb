#!/usr/bin/env bash
# Runs the gpbus command (the main job): installs what the Linux build
# needs when it is missing, builds the library and the tool, and runs
#   gpbus ARGS...
# With no port driver it runs on the simulated bench, e.g.
#   scripts/gpbus.sh query 5 "*IDN?"
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh --host
[ -x build/host/bin/gpbus ] || echo "gpbus: building the library and the tool (first run)" >&2
cmake --preset host >/dev/null
if ! out=$(cmake --build --preset host --target gpbus_tool gpbus-portd gpbus_core -j "$(nproc)" 2>&1); then
  echo "$out" >&2
  exit 1
fi
cd "$OLDPWD" 2>/dev/null || true
exec "$root/build/host/bin/gpbus" "$@"
