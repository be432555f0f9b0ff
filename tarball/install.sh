#!/bin/sh
# Installs dmp-agent from the unpacked release directory on a machine that
# boots with systemd, as the Debian package does: the system user dmp-agent,
# node_exporter's textfile directory writable for its group, the binary, the
# man page and the service, enabled and started. Run as root.
#
# Running it again changes nothing; running a newer release's install.sh
# replaces the files that differ and restarts the service on them.
# uninstall.sh from the same directory undoes it.
#
# The work is split into parts, each a function run by main in order; an
# optional part gets an option of its own and is added to the list there.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
user=dmp-agent
textfile_dir=/opt/node_exporter/textfile_collector
# The administrator's own places: /usr is the distribution's.
binary=/usr/local/sbin/dmp-agent
manpage=/usr/local/share/man/man8/dmp-agent.8
unit=/etc/systemd/system/dmp-agent.service

usage() {
  echo "usage: $0   (as root; installs and starts the dmp-agent service)"
}

say() { echo "install.sh: $*"; }

check_machine() {
  [ "$(id -u)" = 0 ] || { say "must run as root" >&2; exit 1; }
  [ -d /run/systemd/system ] || { say "this machine does not run systemd" >&2; exit 1; }
  [ "$(uname -m)" = x86_64 ] || { say "the binary is for x86-64, this is $(uname -m)" >&2; exit 1; }
}

add_user() {
  getent group "$user" >/dev/null || { groupadd --system "$user" && say "added group $user"; }
  if ! getent passwd "$user" >/dev/null; then
    nologin=$(command -v nologin || echo /bin/false)
    useradd --system --gid "$user" --no-create-home --home-dir /nonexistent \
      --shell "$nologin" --comment "dmp-agent monitoring service" "$user"
    say "added system user $user"
  fi
}

# The agent replaces its file by a rename, so it needs to write the
# directory; the group keeps node_exporter's and root's access unchanged.
add_textfile_dir() {
  [ -d "$textfile_dir" ] || { install -d -m 0755 "$textfile_dir" && say "created $textfile_dir"; }
  if [ "$(stat -c '%U:%G %a' "$textfile_dir")" != "root:$user 775" ]; then
    chown "root:$user" "$textfile_dir"
    chmod 0775 "$textfile_dir"
    say "made $textfile_dir writable for group $user"
  fi
}

# place SOURCE TARGET MODE: copies a file of the release unless the same is
# installed already; sets changed=yes when it copied. Compared by checksum:
# coreutils is on every distribution, cmp's diffutils not always.
place() {
  [ -f "$2" ] && [ "$(sha256sum <"$here/$1")" = "$(sha256sum <"$2")" ] && return 0
  install -D -o root -g root -m "$3" "$here/$1" "$2"
  say "installed $2"
  changed=yes
}

add_files() {
  changed=no
  place dmp-agent "$binary" 0755
  place dmp-agent.8 "$manpage" 0644
  place dmp-agent.service "$unit" 0644
}

start_service() {
  if [ "$changed" = yes ]; then
    systemctl daemon-reload
    # An upgrade: the running agent is the previous release's.
    if systemctl is-active -q dmp-agent; then
      systemctl restart dmp-agent
      say "restarted dmp-agent.service"
    fi
  fi
  systemctl is-enabled -q dmp-agent 2>/dev/null || systemctl enable -q dmp-agent
  if ! systemctl is-active -q dmp-agent; then
    systemctl start dmp-agent
    say "started dmp-agent.service; the metrics file appears in $textfile_dir within 30 s"
  fi
}

main() {
  while [ $# -gt 0 ]; do
    case $1 in
      -h | --help) usage; exit 0 ;;
      *) usage >&2; exit 2 ;;
    esac
  done
  check_machine
  for part in add_user add_textfile_dir add_files start_service; do
    "$part"
  done
}

main "$@"
