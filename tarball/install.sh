#!/bin/sh
# Installs dmp-agent from the unpacked release directory on a machine that
# boots with systemd, as the Debian package does: the system user dmp-agent,
# node_exporter's textfile directory writable for its group, the binary, the
# man page and the service, enabled and started. Run as root.
#
# With --push URL it also installs what the dmp-agent-push package does: the
# service dmp-agent-push, which runs the machine's own vmagent (VictoriaMetrics
# 1.79 or later, found on PATH) to push node_exporter's samples to URL, its
# system user and its configuration in /etc/dmp-agent. The service starts
# once the credentials are in /etc/dmp-agent/push (see push.conf).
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
push_user=dmp-agent-push
push_unit=/etc/systemd/system/dmp-agent-push.service
push_conf=/etc/dmp-agent/push.conf
push_scrape=/etc/dmp-agent/push-scrape.yml
push_secrets=/etc/dmp-agent/push
push_url=

usage() {
  echo "usage: $0 [--push URL]   (as root; installs and starts the dmp-agent service)"
  echo "  --push URL  also push node_exporter's samples through vmagent to URL (https)"
}

say() { echo "install.sh: $*"; }
die() { say "$*" >&2; exit 1; }

check_machine() {
  [ "$(id -u)" = 0 ] || die "must run as root"
  [ -d /run/systemd/system ] || die "this machine does not run systemd"
  [ "$(uname -m)" = x86_64 ] || die "the binary is for x86-64, this is $(uname -m)"
}

# system_user NAME COMMENT: a system user and its group of the same name.
system_user() {
  getent group "$1" >/dev/null || { groupadd --system "$1" && say "added group $1"; }
  if ! getent passwd "$1" >/dev/null; then
    nologin=$(command -v nologin || echo /bin/false)
    useradd --system --gid "$1" --no-create-home --home-dir /nonexistent \
      --shell "$nologin" --comment "$2" "$1"
    say "added system user $1"
  fi
}

add_user() { system_user "$user" "dmp-agent monitoring service"; }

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

# place SOURCE TARGET MODE: copies a file unless the same is installed
# already; sets changed=yes when it copied. Compared by checksum: coreutils
# is on every distribution, cmp's diffutils not always.
place() {
  [ -f "$2" ] && [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ] && return 0
  install -D -o root -g root -m "$3" "$1" "$2"
  say "installed $2"
  changed=yes
}

add_files() {
  changed=no
  place "$here/dmp-agent" "$binary" 0755
  place "$here/dmp-agent.8" "$manpage" 0644
  place "$here/dmp-agent.service" "$unit" 0644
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

# The push's checks come before any change, so that a refused --push
# leaves the machine as it was.
check_push() {
  case $push_url in
    https://?*) ;;
    *) die "--push needs an https:// URL: the password must not travel in the clear" ;;
  esac
  vmagent=$(command -v vmagent) || die "--push needs vmagent (VictoriaMetrics 1.79 or later) on PATH"
  "$vmagent" -help 2>&1 | grep -q -- -remoteWrite.basicAuth.passwordFile \
    || die "$vmagent cannot read its password from a file: --push needs VictoriaMetrics 1.79 or later"
}

add_push_user() { system_user "$push_user" "dmp-agent metrics push (vmagent)"; }

# The package's unit for the machine's vmagent, and push.conf with the URL,
# keeping whatever else the administrator has set there.
add_push_files() {
  changed=no
  work=$(mktemp -d)
  sed "s|^ExecStart=/usr/bin/vmagent |ExecStart=$vmagent |" "$here/dmp-agent-push.service" >"$work/unit"
  place "$work/unit" "$push_unit" 0644
  place "$here/push-scrape.yml" "$push_scrape" 0644
  if [ -f "$push_conf" ]; then cp "$push_conf" "$work/conf"; else cp "$here/push.conf" "$work/conf"; fi
  sed -i "s|^REMOTE_WRITE_URL=.*|REMOTE_WRITE_URL=$push_url|" "$work/conf"
  place "$work/conf" "$push_conf" 0644
  rm -rf "$work"
  [ -d "$push_secrets" ] || { install -d -m 0750 -g "$push_user" "$push_secrets" && say "created $push_secrets for the credentials"; }
  push_changed=$changed
}

start_push_service() {
  if [ "$push_changed" = yes ]; then systemctl daemon-reload; fi
  systemctl is-enabled -q dmp-agent-push 2>/dev/null || systemctl enable -q dmp-agent-push
  if systemctl is-active -q dmp-agent-push; then
    [ "$push_changed" = no ] || { systemctl restart dmp-agent-push && say "restarted dmp-agent-push.service"; }
  elif [ -f "$push_secrets/remote-write-password" ]; then
    systemctl start dmp-agent-push && say "started dmp-agent-push.service"
  else
    say "dmp-agent-push.service starts once $push_secrets holds ca.crt, remote-write-password and node-exporter-password"
  fi
}

main() {
  while [ $# -gt 0 ]; do
    case $1 in
      -h | --help) usage; exit 0 ;;
      --push) [ $# -ge 2 ] || { usage >&2; exit 2; }; push_url=$2; shift ;;
      *) usage >&2; exit 2 ;;
    esac
    shift
  done
  check_machine
  parts="add_user add_textfile_dir add_files start_service"
  if [ -n "$push_url" ]; then
    check_push
    parts="$parts add_push_user add_push_files start_push_service"
  fi
  for part in $parts; do
    "$part"
  done
}

main "$@"
