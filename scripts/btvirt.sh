#!/usr/bin/env bash
# Starts or stops BlueZ's virtual controller server for the integration tests: `btvirt -s`
# (Debian package bluez-test-tools) gives each connection to /tmp/bt-server-bredr a fresh
# BR/EDR controller speaking H4 (BTHW_TRANSPORT=unix:/tmp/bt-server-bredr).
# Usage: scripts/btvirt.sh start|stop|status
set -euo pipefail
socket=/tmp/bt-server-bredr
pidfile=/tmp/bthw-btvirt.pid
log=/tmp/bthw-btvirt.log

# A process listens on the socket (the file alone may be left over from an earlier server):
# /proc/net/unix lists it with the listening flag 00010000.
serving() {
  awk -v path="$socket" '$4 == "00010000" && $8 == path { found = 1 } END { exit !found }' \
    /proc/net/unix 2>/dev/null
}
ours() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

case "${1:-}" in
  start)
    if serving; then
      echo "btvirt: $socket is served already"
      exit 0
    fi
    if ! command -v btvirt >/dev/null; then
      echo "btvirt: not installed (Debian package bluez-test-tools; scripts/deps.sh installs it)" >&2
      exit 1
    fi
    setsid btvirt -s </dev/null >"$log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 50); do
      if serving; then
        echo "btvirt: serving $socket (pid $(cat "$pidfile"), log $log)"
        exit 0
      fi
      ours || break
      sleep 0.1
    done
    echo "btvirt: did not come up; its log ($log):" >&2
    cat "$log" >&2 || true
    exit 1
    ;;
  stop)
    if ours; then
      pid=$(cat "$pidfile")
      kill "$pid"
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      # btvirt leaves its socket files behind; a file without a server only misleads.
      kill -0 "$pid" 2>/dev/null || rm -f /tmp/bt-server-{bredr,le,bredrle,amp,mon}
      echo "btvirt: stopped (pid $pid)"
    else
      echo "btvirt: none started by this script is running"
    fi
    rm -f "$pidfile"
    ;;
  status)
    if serving; then echo "btvirt: serving $socket"; else echo "btvirt: not serving"; exit 1; fi
    ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
