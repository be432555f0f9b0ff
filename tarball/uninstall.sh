#!/bin/sh
# Removes what install.sh added: stops and disables the service, deletes the
# binary, the man page, the unit and the metrics file, the textfile
# directory when nothing else is left in it, and the system user and group.
# Run as root; running it again changes nothing.
set -eu

user=dmp-agent
textfile_dir=/opt/node_exporter/textfile_collector
binary=/usr/local/sbin/dmp-agent
manpage=/usr/local/share/man/man8/dmp-agent.8
unit=/etc/systemd/system/dmp-agent.service

say() { echo "uninstall.sh: $*"; }

[ "$(id -u)" = 0 ] || { say "must run as root" >&2; exit 1; }

if [ -e "$unit" ]; then
  systemctl disable -q --now dmp-agent
  rm -f "$unit"
  systemctl daemon-reload
  systemctl reset-failed dmp-agent 2>/dev/null || true
  say "stopped and removed dmp-agent.service"
fi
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

if getent passwd "$user" >/dev/null; then
  userdel "$user"
  say "removed system user $user"
fi
if getent group "$user" >/dev/null; then
  groupdel "$user"
fi
