#!/usr/bin/env bash
# Runs a command with a private JACK server (dummy backend, 48 kHz, 256 frames; a long client
# time-out so a loaded machine does not drop slow clients) as the
# default audio device, and stops the server afterwards whatever happened.
set -uo pipefail

name="tovel-harness-$$"
jackd --no-realtime -t 10000 -n "$name" -d dummy -r 48000 -p 256 >"${TMPDIR:-/tmp}/$name.log" 2>&1 &
jack_pid=$!
trap 'kill "$jack_pid" 2>/dev/null; wait "$jack_pid" 2>/dev/null' EXIT

if ! jack_wait -s "$name" -w -t 15 >/dev/null; then
  echo "the JACK server did not start:" >&2
  cat "${TMPDIR:-/tmp}/$name.log" >&2
  exit 1
fi
export JACK_DEFAULT_SERVER="$name"
"$@"
