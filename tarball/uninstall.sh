#!/bin/sh
# Removes what install.sh added: stops and disables the service, deletes the
# binary, the man page, the unit and the metrics file, the textfile
# directory when nothing else is left in it, and the system user and group;
# and what install.sh --push added: the push service, its configuration and
# credentials in /etc/dmp-agent, its disk buffer, its user and group.
# Run as root; running it again changes nothing.
set -eu

user=dmp-agent
textfile_dir=/opt/node_exporter/textfile_collector
binary=/usr/local/sbin/dmp-agent
manpage=/usr/local/share/man/man8/dmp-agent.8
unit=/etc/systemd/system/dmp-agent.service
push_user=dmp-agent-push
push_unit=/etc/systemd/system/dmp-agent-push.service

say() { echo "uninstall.sh: $*"; }

[ "$(id -u)" = 0 ] || { say "must run as root" >&2; exit 1; }

# remove_unit NAME FILE: stops, disables and deletes a service of install.sh.
remove_unit() {
  [ -e "$2" ] || return 0
  systemctl disable -q --now "$1"
  rm -f "$2"
  systemctl daemon-reload
  systemctl reset-failed "$1" 2>/dev/null || true
  say "stopped and removed $1.service"
}
# remove_user NAME: the system user and its group.
remove_user() {
  if getent passwd "$1" >/dev/null; then
    userdel "$1"
    say "removed system user $1"
  fi
  if getent group "$1" >/dev/null; then
    groupdel "$1"
  fi
}

remove_unit dmp-agent-push "$push_unit"
# The push's configuration, the operator's credentials and the samples
# still waiting in the disk buffer.
rm -rf /etc/dmp-agent/push /etc/dmp-agent/push.conf /etc/dmp-agent/push-scrape.yml /var/lib/dmp-agent-push
rmdir /etc/dmp-agent 2>/dev/null || true
remove_user "$push_user"

remove_unit dmp-agent "$unit"
rm -f "$binary" "$manpage"
# install.sh creates the section's directory where it is missing.
rmdir "$(dirname "$manpage")" 2>/dev/null || true

# Once the service is stopped, a file left behind would keep serving its
# last values to node_exporter as if the player were still watched.
if [ -d "$textfile_dir" ]; then
  find "$textfile_dir" -maxdepth 1 -type f -regex '.*/zad\.prom[0-9]*' -delete
  if rmdir "$textfile_dir" 2>/dev/null; then
    rmdir "$(dirname "$textfile_dir")" 2>/dev/null || true
  fi
fi
# Other files keep the directory: it goes back to root alone.
if [ -d "$textfile_dir" ] && [ "$(stat -c %G "$textfile_dir")" = "$user" ]; then
  chown root:root "$textfile_dir"
  chmod 0755 "$textfile_dir"
fi

remove_user "$user"
