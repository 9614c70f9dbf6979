#!/bin/sh
# Stand-in historian service: reports its settings, checks that the database
# moniker it was given reaches the `events` table, and stays up until stopped.
echo "historian: mode ${MODE:-<unset>}"
echo "historian: broker ${MQTT_URL:+given}"
trap 'exit 0' TERM INT
result=unreachable
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if count=$(psql "$POSTGRES_MONIKER" -Atc "SELECT count(*) FROM events" 2>/tmp/psql.err); then
    result="ready (events: $count)"
    break
  fi
  sleep 0.5
done
echo "historian: database $result"
[ "$result" = unreachable ] && cat /tmp/psql.err
while :; do
  sleep 3600 &
  wait $!
done
