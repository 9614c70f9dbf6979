#!/bin/sh
# Stand-in broker control tool: `emqx_ctl admins passwd USER PASSWORD` sets a
# login's password and has the running broker read its logins again.
set -eu
if [ "$#" -ne 4 ] || [ "$1" != admins ] || [ "$2" != passwd ]; then
  echo "usage: emqx_ctl admins passwd USER PASSWORD" >&2
  exit 2
fi
if [ -n "${EMQX_CTL_FAILS:-}" ]; then   # a broken broker, for tests
  echo "node not responding" >&2
  exit 1
fi
mosquitto_passwd -b /mosquitto/passwd "$3" "$4"
kill -HUP 1
echo ok
