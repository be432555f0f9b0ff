#!/usr/bin/env bash
# Installs the agent into a booted minimal Debian root of one release that
# looks like a player, and checks the service under its restrictions: every
# family with its values, node_exporter serving them over TLS with basic
# auth, nothing written elsewhere, the unit's exposure and a restart after
# kill -9. Then the push through vmagent to a VictoriaMetrics behind vmauth
# (push-checks.sh). Then, for the package, an upgrade, a removal and a
# purge; for the release tarball, in a root where dpkg never sees the agent,
# install.sh run again, an upgrade and uninstall.sh.
# Usage: test-deb.sh DIST FILE
#   DIST: bullseye, bookworm or trixie
#   FILE: dmp-agent_<version>_amd64.deb (dmp-agent-push_<version>_all.deb
#         beside it) or dmp-agent-<version>-linux-amd64.tar.gz
# Needs root. DEB_TEST_ROOT (default /tmp/dmp-deb-root) names the roots:
# DEB_TEST_ROOT-DIST.pristine is kept between runs, each check boots a copy.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$1
artifact=$(realpath "$2")
version=$(cd "$here/../.." && dpkg-parsechangelog -S Version)
case $(basename "$artifact") in
  "dmp-agent_${version}_amd64.deb") kind=deb ;;
  "dmp-agent-${version}-linux-amd64.tar.gz") kind=tarball ;;
  *) echo "usage: $0 DIST dmp-agent_${version}_amd64.deb|dmp-agent-${version}-linux-amd64.tar.gz" >&2; exit 2 ;;
esac
base=${DEB_TEST_ROOT:-/tmp/dmp-deb-root}-$dist
root=$base-$kind
export SD_ROOT=$root SD_STATE=$root.state SD_NAME=dmp-deb-test-$$ SD_HOSTNAME=zad-player-1
source "$here/common.sh"
gpu_error='[drm:intel_lr_context_deferred_alloc [i915]] *ERROR* ring create req: -5'
# The end-to-end tests' golden file: the same player's fixtures give the same file.
expected=$here/../e2e/golden/zad-ayuda.prom

# Other programs on the machine may add GPU error records at any time.
gpu_count_masked() { sed 's/^\(dmp_gpu_errors{type="[^"]*"}\) .*/\1 COUNT/'; }
# inside_listing [with-times]: the users, the groups and every file of the
# root's own file system with its type, mode and owner; with-times also the
# size and times of what is not a directory, leaving out the agent's metrics
# files, which it rewrites by itself. The journal, man-db's cache and the
# fixtures change by themselves too.
inside_listing() {
  local prune="-path /root/fixtures -o -path /var/log/journal -o -path /var/cache/man" format='%p %y %m %u:%g\n'
  if [ "${1:-}" = with-times ]; then
    # vmagent keeps its disk buffer's files up to date by itself too.
    prune="$prune -o -regex '$textfile_dir/zad\.prom[0-9]*' -o -path /var/lib/dmp-agent-push"
    format='%p %y %m %u:%g %s %T@ %C@\n'
  fi
  inside sh -c "getent passwd; getent group; find / -xdev \( $prune \) -prune \
    -o -type d -printf '%p %y %m %u:%g\n' -o -printf '$format'" | sort
}

# 1. A fresh root with the package's dependencies, the player's users and files.
deps=
[ "$kind" = deb ] && deps=$(dpkg-deb -f "$artifact" Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep .)
# shellcheck disable=SC2086
"$here/make-root.sh" "$dist" "$base" "$root" $deps
chroot "$root" adduser --quiet --disabled-password --gecos '' signuser
chroot "$root" adduser --quiet --disabled-password --gecos '' zad-admin
chmod 0700 "$root/home/signuser" "$root/home/zad-admin"
mkdir -p "$root/root/fixtures/deploy"
cp -r "$here/../support/dmpfake" "$artifact" "$root/root/fixtures/"
cp -r "$here/../../deploy/central" "$root/root/fixtures/deploy/"
[ "$kind" = deb ] && cp "$(dirname "$artifact")/dmp-agent-push_${version}_all.deb" "$root/root/fixtures/"
fixture() { chroot "$root" env PYTHONPATH=/root/fixtures python3 -m "dmpfake.$1" "${@:2}"; }
fixture player_files /
chroot "$root" chown -R signuser:signuser /opt/ayuda /home/signuser/.xrandr-config
chmod 0750 "$root/opt/ayuda"
chmod 0600 "$root/home/signuser/.xrandr-config"
cp "$root/bin/sleep" "$root/usr/local/bin/cefclient"
# The operator's side of node_exporter: its textfile collector on our
# directory, TLS and basic auth with the fleet's credentials.
source "$here/push-checks.sh"
make_credentials
node_exporter_tls

trap cleanup EXIT
"$here/container/boot.sh"
inside systemd-run -q --unit=fixture-player --setenv=PYTHONPATH=/root/fixtures python3 -m dmpfake.control_port
cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
# xauth_add DISPLAY: the X cookie for a display name, in the signage user's file.
xauth_add() {
  inside runuser -u signuser -- sh -c "umask 077; cd /home/signuser; touch .Xauthority; \
    xauth -q -f .Xauthority add $1 MIT-MAGIC-COOKIE-1 $cookie"
}
xauth_add :0
inside systemd-run -q --unit=fixture-x --uid=signuser Xvfb :0 -screen 0 1280x1024x24 \
  -nolisten tcp -auth /home/signuser/.Xauthority
inside systemd-run -q --unit=fixture-cef1 --uid=signuser /usr/local/bin/cefclient infinity
inside systemd-run -q --unit=fixture-cef2 --uid=signuser /usr/local/bin/cefclient infinity
inside systemd-run -q --unit=fixture-tunnel --uid=zad-admin sleep infinity
inside runuser -u zad-admin -- sh -c "umask 077; systemctl show -p MainPID --value fixture-tunnel \
  >/home/zad-admin/tunnel.pid"
# The kernel log is the machine's own: the agent counts at least these.
for _ in 1 2 3; do printf '<3>%s\n' "$gpu_error" >/dev/kmsg; done
wait_until 10 inside test -S /tmp/.X11-unix/X0 || fail "Xvfb did not start"
if [ "$kind" = tarball ]; then
  # The operator's own vmagent, for install.sh --push: the release's
  # victoria-metrics, its database kept off.
  inside systemctl mask -q victoria-metrics 2>/dev/null  # not installed yet: said so on stderr
  inside apt-get install -y -qq --no-install-recommends victoria-metrics >/dev/null
fi

# 2. Install: the service is enabled, started, and runs under its restrictions.
release=/root/fixtures/dmp-agent-$version
if [ "$kind" = deb ]; then
  inside apt-get install -y -qq "/root/fixtures/$(basename "$artifact")" >/dev/null
else
  inside tar -xzf "/root/fixtures/$(basename "$artifact")" -C /root/fixtures
  # What a machine without the agent holds, to compare after uninstall.sh.
  before_install=$(inside_listing)
  inside "$release/install.sh" >/dev/null || fail "install.sh failed"
  binary=/usr/local/sbin/dmp-agent
fi
inside systemctl is-enabled -q dmp-agent || fail "service not enabled"
inside systemctl is-active -q dmp-agent || fail "service not active"
pid=$(main_pid)
inside grep -q "^Uid:.*[^0-9]$(inside id -u dmp-agent)[^0-9]" "/proc/$pid/status" || fail "agent not running as dmp-agent"
pass "installed, enabled, running as dmp-agent"
log=/opt/ayuda/splashplayer/lib/log/OpenSplash.log.1
follows_log() { inside sh -c "ls -l /proc/$pid/fd | grep -q '$log'"; }
wait_until 20 follows_log || fail "the agent never opened the player's log"
fixture player_files --after-start /

# 3. The second write holds every monitor's first pass.
sleep 65
text=$(inside cat "$metrics") || fail "no metrics file"
count=$(sed -n 's/^dmp_gpu_errors{type="drm_alloc"} //p' <<<"$text")
[ "${count:-0}" -ge 3 ] || fail "dmp_gpu_errors is '${count}', want at least 3"
diff -u "$expected" <(gpu_count_masked <<<"$text") \
  || fail "metrics file differs from $expected"
pass "every family of the zad-ayuda profile with its values"
mode=$(inside stat -c '%a %U' "$metrics")
[ "$mode" = "644 dmp-agent" ] || fail "metrics file mode/owner is '$mode'"
journal=$(inside journalctl -q -o cat -u dmp-agent _PID="$pid")
grep -qx '[0-9/]* [0-9:]* Hostname zad-player-1' <<<"$journal" || fail "no host name line: $journal"
messages=$(grep -vx '[0-9/]* [0-9:]* Hostname zad-player-1' <<<"$journal" || true)
[ -z "$messages" ] || fail "the agent reported failures under its restrictions: $messages"
pass "the host name read, no failure messages from the agent"

scrape=$(node_scrape -f -K $pki/node-exporter.curl) || fail "node_exporter does not answer over TLS with the password"
grep -qx 'node_textfile_scrape_error 0' <<<"$scrape" || fail "node_textfile_scrape_error is not 0"
diff <(grep '^dmp_' <<<"$text" | gpu_count_masked | sort) \
  <(grep '^dmp_' <<<"$scrape" | gpu_count_masked | sort) \
  || fail "node_exporter serves other dmp_ samples than the file holds"
pass "node_exporter serves the file over TLS with basic auth, scrape error 0"
check_node_exporter_refusals

# The alert rules find the file by the label node_exporter gives it: the
# full path in newer versions, the base name in older ones.
exporter=$(sed -n 's/^node_exporter_build_info{.*version="\([^"]*\)".*/\1/p' <<<"$scrape")
label=$(sed -n 's/^node_textfile_mtime_seconds{file="\([^"]*\)"} .*/\1/p' <<<"$scrape")
case $label in
  "$metrics") form="full path" ;;
  zad.prom) form="base name" ;;
  *) fail "node_exporter $exporter labels the file '$label'" ;;
esac
settings=$here/../../deploy/prometheus/settings.yml
/usr/bin/python3 - "$settings" "$label" <<'EOF' || fail "agent_file_regex of settings.yml does not match file=\"$label\""
import re, sys, yaml
# Prometheus anchors a label matcher's expression at both ends.
with open(sys.argv[1]) as f:
    sys.exit(0 if re.fullmatch(yaml.safe_load(f)["agent_file_regex"], sys.argv[2]) else 1)
EOF
pass "node_exporter $exporter labels the file file=\"$label\" ($form), which agent_file_regex matches"

elsewhere=$(inside find / \( -path /proc -o -path /sys -o -path $textfile_dir \) -prune -o -user dmp-agent -print)
[ -z "$elsewhere" ] || fail "files of the agent outside $textfile_dir: $elsewhere"
pass "nothing written outside $textfile_dir"

# Settings this release's systemd does not know yet: it ignores them, and
# the exposure is measured without them.
declare -A unknown_settings=([bullseye]="PrivateIPC")
security=$(inside systemd-analyze security dmp-agent)
score=$(sed -n 's/.*Overall exposure level for dmp-agent.service: \([0-9.]*\).*/\1/p' <<<"$security")
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure $score above 2.0: $security"
unit=$(inside systemctl show -p FragmentPath --value dmp-agent)
verify=$(inside systemd-analyze verify "$unit" 2>&1)
ignored=$(sed -n "s/.*Unknown key name '\([A-Za-z]*\)' in section 'Service', ignoring.*/\1/p" <<<"$verify" | sort | xargs)
[ "$ignored" = "${unknown_settings[$dist]:-}" ] || fail "systemd ignores '$ignored', want '${unknown_settings[$dist]:-}'"
[ -z "$(grep -v "Unknown key name" <<<"$verify")" ] || fail "systemd-analyze verify: $verify"
pass "exposure $score, systemd-analyze verify clean${ignored:+ but for the unknown $ignored}"
# What an ignored PrivateIPC= costs: the agent shares the System V IPC
# objects and POSIX message queues of the rest of the machine.
ipc_shared=no
[ "$(inside readlink "/proc/$pid/ns/ipc")" = "$(inside readlink /proc/1/ns/ipc)" ] && ipc_shared=yes
want=no
[[ " $ignored " == *" PrivateIPC "* ]] && want=yes
[ "$ipc_shared" = "$want" ] || fail "the agent shares the machine's IPC namespace: $ipc_shared, want $want"

cg=/sys/fs/cgroup
limits="$(inside cat $cg/memory/system.slice/dmp-agent.service/memory.limit_in_bytes \
  $cg/pids/system.slice/dmp-agent.service/pids.max | tr '\n' ' ')$(inside ps -o ni=,cls= -p "$pid")"
[ "$(tr -s ' ' <<<"$limits")" = "67108864 32 15 B" ] || fail "limits, nice, policy in force: '$limits'"
pass "memory and task limits, nice level and batch policy in force"

# Figures for the note: the service's peak memory (cgroup v1) and the agent's peak resident size.
peak=$(inside cat /sys/fs/cgroup/memory/system.slice/dmp-agent.service/memory.max_usage_in_bytes || echo '?')
hwm=$(inside sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")
tasks=$(inside systemctl show -p TasksCurrent --value dmp-agent)
echo "figures ($dist, $kind): systemd=$(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')" \
  "node_exporter=$exporter file_label=\"$label\" exposure=$score ignored=${ignored:-none} ipc_shared=$ipc_shared" \
  "artifact_bytes=$(stat -c %s "$artifact") cgroup_peak_bytes=$peak VmHWM=$hwm tasks=$tasks"

# 4. kill -9: systemd brings the agent back within seconds.
inside kill -KILL "$pid"
restarted() { local p; p=$(main_pid); [ "$p" != 0 ] && [ "$p" != "$pid" ] && inside systemctl is-active -q dmp-agent; }
wait_until 10 restarted || fail "no new agent within 10 s of kill -9"
pass "restarted after kill -9"

if [ "$kind" = deb ]; then check_push_package; else check_push_tarball; fi

if [ "$kind" = tarball ]; then
  # 5. install.sh again: not a file, user or process changes.
  before=$(inside_listing with-times) pid=$(main_pid)
  inside "$release/install.sh" >/dev/null || fail "install.sh run again failed"
  diff -u <(echo "$before") <(inside_listing with-times) || fail "install.sh run twice changed the machine"
  [ "$(main_pid)" = "$pid" ] || fail "install.sh run twice restarted the agent"
  pass "install.sh run twice changes nothing"

  # 6. A newer release's install.sh: restarted on the new binary.
  next=/root/fixtures/next
  inside cp -a "$release" "$next"
  inside sh -c "printf '\n' >>$next/dmp-agent"  # a different binary that still runs
  inside "$next/install.sh" >/dev/null || fail "the newer install.sh failed"
  upgraded_from "$pid"
  inside cmp -s "$next/dmp-agent" "$binary" || fail "install.sh did not replace the binary"
  pass "a newer install.sh restarted the agent on the new binary, file rewritten"

  # 7. uninstall.sh: the machine as before install.sh, run again it still is.
  inside "$release/uninstall.sh" >/dev/null || fail "uninstall.sh failed"
  inside pgrep -x dmp-agent >/dev/null && fail "agent still running after uninstall.sh"
  [ "$(inside systemctl show -p LoadState --value dmp-agent)" = not-found ] || fail "the unit is still known"
  diff -u <(echo "$before_install") <(inside_listing) || fail "uninstall.sh left the machine changed"
  inside "$release/uninstall.sh" >/dev/null || fail "uninstall.sh run again failed"
  diff -u <(echo "$before_install") <(inside_listing) || fail "uninstall.sh run again changed the machine"
  pass "uninstall.sh stopped the agent and left nothing of it"
  echo "PASS ($dist, $kind)"
  exit 0
fi

# 5. Upgrade to a rebuilt package: restarted on the new binary, the file stays fresh.
rebuilt=$root/root/fixtures/rebuilt
rm -rf "$rebuilt" && mkdir -p "$rebuilt" && dpkg-deb -R "$artifact" "$rebuilt/tree"
sed -i "s/^Version: .*/Version: ${version}+rebuilt1/" "$rebuilt/tree/DEBIAN/control"
dpkg-deb -b --root-owner-group "$rebuilt/tree" "$rebuilt/dmp-agent.deb" >/dev/null
before=$(main_pid)
inside apt-get install -y -qq /root/fixtures/rebuilt/dmp-agent.deb >/dev/null
[ "$(inside dpkg-query -W -f='${Version}' dmp-agent)" = "${version}+rebuilt1" ] || fail "upgrade not installed"
upgraded_from "$before"
pass "upgrade restarted the agent on the new binary, file rewritten"

# 6. A Broadsign player's host name: the same file without the player's families.
inside hostname vesk-player-1
xauth_add vesk-player-1/unix:0  # local cookies go by host name
inside systemctl restart dmp-agent
wait_until 45 fresh_since "$(inside date +%s)" || fail "no metrics file after the restart as vesk-player-1"
# The second write holds every monitor's first pass.
wait_until 35 fresh_since "$(inside date +%s)" || fail "no second metrics file as vesk-player-1"
diff -u <(grep -Ev '^(# (HELP|TYPE) )?dmp_ayuda_' "$expected") \
  <(inside cat "$metrics" | gpu_count_masked) || fail "the vesk-broadsign profile's file differs"
pass "vesk-broadsign profile: the machine monitors' families alone"

# 7. Remove, then purge: nothing of the package is left.
inside apt-get remove -y -qq dmp-agent >/dev/null
inside pgrep -x dmp-agent >/dev/null && fail "agent still running after remove"
inside test -e "$metrics" && fail "metrics file left after remove"
inside test -e /usr/sbin/dmp-agent && fail "binary left after remove"
pass "remove stopped the agent and removed its file"
inside apt-get purge -y -qq dmp-agent >/dev/null
inside getent passwd dmp-agent && fail "user left after purge"
inside getent group dmp-agent && fail "group left after purge"
inside dpkg-statoverride --list | grep -q textfile_collector && fail "stat override left after purge"
inside test -e /opt/node_exporter && fail "/opt/node_exporter left after purge"
# man-db caches the page formatted for systemd-analyze verify, as for any
# reader, and expires it itself.
left=$(inside find / \( -path /proc -o -path /sys -o -path /root/fixtures -o -path /var/cache/man \) \
  -prune -o -name '*dmp-agent*' -print)
[ -z "$left" ] || fail "left after purge: $left"
pass "purge removed the user, the group and every file"
echo "PASS ($dist, $kind)"
