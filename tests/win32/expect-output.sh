#!/bin/sh
# expect-output.sh REGEX COMMAND...: runs COMMAND, shows its output, and
# passes when it exits with 0 and its output (standard output and error
# together, as one line) matches the extended regular expression REGEX.
set -u
regex=$1
shift
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 0 ]; then
  echo "expect-output.sh: exit status $status" >&2
  exit 1
fi
if ! printf '%s' "$out" | tr '\n' ' ' | grep -Eq -- "$regex"; then
  echo "expect-output.sh: the output does not match: $regex" >&2
  exit 1
fi
