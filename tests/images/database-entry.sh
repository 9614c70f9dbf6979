#!/bin/sh
# Stand-in database image: sets up PostgreSQL on first start from
# POSTGRES_USER, POSTGRES_PASSWORD and POSTGRES_DB, as the real image does
# (a temporary server without a network port creates the database), then
# runs the server on every address of the container.
set -eu
: "${PGDATA:=/var/lib/postgresql/data}"
user=${POSTGRES_USER:-postgres}
if [ ! -s "$PGDATA/PG_VERSION" ]; then
  pwfile=/tmp/pgpass.$$
  printf '%s\n' "${POSTGRES_PASSWORD:?POSTGRES_PASSWORD is required}" >"$pwfile"
  initdb -D "$PGDATA" -U "$user" --pwfile="$pwfile" --auth-local=trust --auth-host=scram-sha-256 \
    --no-locale -E UTF8 >/dev/null
  rm -f "$pwfile"
  echo "host all all all scram-sha-256" >>"$PGDATA/pg_hba.conf"
  pg_ctl -D "$PGDATA" -o "-c listen_addresses=''" -w start >/dev/null
  if [ -n "${POSTGRES_DB:-}" ] && [ "$POSTGRES_DB" != "postgres" ]; then
    createdb -U "$user" "$POSTGRES_DB"
  fi
  if [ -n "${QVX_EVENTS_TAKEN:-}" ]; then   # a variant for tests: the name is in use
    psql -q -U "$user" -d "${POSTGRES_DB:-postgres}" -c "CREATE TABLE events (id int)"
  fi
  pg_ctl -D "$PGDATA" -m fast -w stop >/dev/null
  echo "database: set up"
fi
exec postgres -D "$PGDATA" -c listen_addresses='*' -c jit=off
