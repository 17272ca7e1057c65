#!/usr/bin/env bash
# A PostgreSQL server of the tests' own in FOLDER, listening on a unix socket there alone (no TCP),
# run by an unprivileged user (nobody) when the tests run as root; its superuser is bthw, without
# a password, and it has a database "results".
# Usage: postgres_server.sh start FOLDER [durable] | stop FOLDER | pause FOLDER | resume FOLDER
#   pause stops the server and resume starts it again on the same data, as a server that went
#   down and came back.
#   durable: every commit on disk (fsync) as a line's server would have it; the tests go without.
set -euo pipefail
command=$1
folder=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ]; then
  echo "postgres_server.sh: no PostgreSQL server under /usr/lib/postgresql" >&2
  exit 1
fi
as=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody "$folder"
  as=(runuser -u nobody --)
fi
case $command in
  start)
    fsync=off
    [ "${3:-}" != durable ] || fsync=on
    "${as[@]}" "$bin/initdb" -D "$folder/data" -A trust -U bthw -E UTF8 --no-sync \
      >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
    echo "-c listen_addresses='' -c unix_socket_directories='$folder' -c fsync=$fsync" \
      >"$folder/options"
    "${as[@]}" "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -s \
      -o "$(cat "$folder/options")" start || { cat "$folder/server.log" >&2; exit 1; }
    "${as[@]}" "$bin/createdb" -h "$folder" -U bthw results
    ;;
  resume)
    "${as[@]}" "$bin/pg_ctl" -D "$folder/data" -l "$folder/server.log" -w -s \
      -o "$(cat "$folder/options")" start || { cat "$folder/server.log" >&2; exit 1; }
    ;;
  stop | pause)
    "${as[@]}" "$bin/pg_ctl" -D "$folder/data" -m immediate -w -s stop
    ;;
  *)
    echo "usage: postgres_server.sh start FOLDER [durable] | stop | pause | resume FOLDER" >&2
    exit 2
    ;;
esac
