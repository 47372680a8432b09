#!/usr/bin/env bash
# Runs a command with a private JACK server (dummy backend, 48 kHz, 256 frames; a long client
# time-out so a loaded machine does not drop slow clients) as the
# default audio device, and stops the server afterwards whatever happened.
#
# JACK's registry holds 8 servers per machine and keeps a killed server's entry until a server of
# the same name starts. The server takes one of the machine-wide slots that the tests' private
# servers take (test_support/JackServer.cpp) and is named after it, so that no number of runs on
# one machine fills the registry: it waits for one of the first four to come free.
set -uo pipefail

harness_slots=4
lock_fd=
slot=
for ((waited = 0; waited < 1800 && ${#slot} == 0; waited++)); do
  for ((k = 0; k < harness_slots; k++)); do
    exec {lock_fd}>>"/tmp/tovel-test-jack-slot-$k.lock"
    if flock -n "$lock_fd"; then
      slot=$k
      break
    fi
    exec {lock_fd}>&-
  done
  if [ -z "$slot" ]; then
    [ "$waited" -eq 0 ] && echo "waiting for a free JACK server slot" >&2
    sleep 1
  fi
done
if [ -z "$slot" ]; then
  echo "no JACK server slot came free in 30 minutes" >&2
  exit 1
fi
name="tovel-test-slot-$slot"

# A server under this name can only be left over from a run that was killed: clients would join it.
for pid in $(pgrep -x jackd); do
  if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- "$name"; then
    kill -9 "$pid" 2>/dev/null
  fi
done

log="${TMPDIR:-/tmp}/tovel-harness-$$.log"
jack_pid=
trap '[ -n "$jack_pid" ] && kill "$jack_pid" 2>/dev/null && wait "$jack_pid" 2>/dev/null; rm -f "$log"' EXIT
started=
# A server started beside another one that is starting or stopping can fail: tried again. A
# registry full of other servers is waited out (up to 10 minutes) rather than counted.
attempt=0
full_since=$SECONDS
while [ "$attempt" -lt 4 ]; do
  # The slot's lock stays with this script, not the server: a left-over server is ended by name.
  jackd --no-realtime -t 10000 -n "$name" -d dummy -r 48000 -p 256 >"$log" 2>&1 {lock_fd}>&- &
  jack_pid=$!
  if jack_wait -s "$name" -w -t 15 >/dev/null && kill -0 "$jack_pid" 2>/dev/null; then
    started=1
    break
  fi
  kill -9 "$jack_pid" 2>/dev/null
  wait "$jack_pid" 2>/dev/null
  if grep -qi "servers already active" "$log" && [ $((SECONDS - full_since)) -lt 600 ]; then
    echo "JACK's server registry is full; waiting for another server to stop" >&2
    sleep 2
    continue
  fi
  attempt=$((attempt + 1))
  echo "the JACK server $name did not start (attempt $attempt):" >&2
  cat "$log" >&2
  sleep 1
done
[ -n "$started" ] || exit 1
export JACK_DEFAULT_SERVER="$name"
"$@"
