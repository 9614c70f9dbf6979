#!/bin/sh
# Stand-in broker image: mosquitto on 1883 with one login, admin, whose
# password starts as the image's default and is changed with emqx_ctl.
set -eu
conf=/mosquitto/mosquitto.conf
passwd=/mosquitto/passwd
if [ ! -s "$passwd" ]; then
  : >"$passwd"
  chmod 600 "$passwd"
  mosquitto_passwd -b "$passwd" admin public
fi
cat >"$conf" <<CONF
user root
listener 1883 0.0.0.0
allow_anonymous false
password_file $passwd
persistence false
log_dest stdout
CONF
exec mosquitto -c "$conf"
