#!/usr/bin/env bash
# Installs the package into a booted minimal Debian 12 that looks like a
# player, and checks the service under its restrictions: every family with
# its values, node_exporter serving them, nothing written elsewhere, a
# restart after kill -9, an upgrade, a removal and a purge.
# Usage: test-deb.sh DEBDIR   (the directory that `make deb` filled)
# Needs root. DEB_TEST_ROOT (default /tmp/dmp-deb-root) holds the container's
# root file system; ROOT.pristine is kept between runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debdir=$(realpath "$1")
version=$(cd "$here/../.." && dpkg-parsechangelog -S Version)
deb=$debdir/dmp-agent_${version}_amd64.deb
root=${DEB_TEST_ROOT:-/tmp/dmp-deb-root}
export SD_ROOT=$root SD_STATE=$root.state SD_NAME=dmp-deb-test-$$ SD_HOSTNAME=zad-player-1
textfile_dir=/opt/node_exporter/textfile_collector
metrics=$textfile_dir/zad.prom
gpu_error='[drm:intel_lr_context_deferred_alloc [i915]] *ERROR* ring create req: -5'
# The end-to-end tests' golden file: the same player's fixtures give the same file.
expected=$here/../e2e/golden/zad-ayuda.prom

inside() { "$here/container/in.sh" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok (${SECONDS} s): $*"; }
fresh_since() { [ "$(inside stat -c %Y "$metrics")" -gt "$1" ]; }
main_pid() { inside systemctl show -p MainPID --value dmp-agent; }
# wait_until SECONDS COMMAND...: polls once a second.
wait_until() {
  local limit=$1; shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 1; done
  return 1
}
# Other programs on the machine may add GPU error records at any time.
gpu_count_masked() { sed 's/^\(dmp_gpu_errors{type="drm_alloc"}\) .*/\1 COUNT/'; }
cleanup() { "$here/container/stop.sh" >/dev/null || true; }

# 1. A fresh root with the package's dependencies, the player's users and files.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep .)
# shellcheck disable=SC2086
"$here/make-root.sh" "$root" $deps
chroot "$root" adduser --quiet --disabled-password --gecos '' signuser
chroot "$root" adduser --quiet --disabled-password --gecos '' zad-admin
chmod 0700 "$root/home/signuser" "$root/home/zad-admin"
mkdir -p "$root/root/fixtures"
cp -r "$here/../support/dmpfake" "$deb" "$root/root/fixtures/"
fixture() { chroot "$root" env PYTHONPATH=/root/fixtures python3 -m "dmpfake.$1" "${@:2}"; }
fixture player_files /
chroot "$root" chown -R signuser:signuser /opt/ayuda /home/signuser/.xrandr-config
chmod 0750 "$root/opt/ayuda"
chmod 0600 "$root/home/signuser/.xrandr-config"
cp "$root/bin/sleep" "$root/usr/local/bin/cefclient"
# The operator's side of node_exporter: its textfile collector on our directory.
echo "ARGS=\"--collector.textfile.directory=$textfile_dir\"" \
  >"$root/etc/default/prometheus-node-exporter"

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

# 2. Install: the service is enabled, started, and runs under its restrictions.
inside apt-get install -y -qq "/root/fixtures/$(basename "$deb")" >/dev/null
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

scrape=$(inside curl -sf http://127.0.0.1:9100/metrics) || fail "node_exporter does not answer"
grep -qx 'node_textfile_scrape_error 0' <<<"$scrape" || fail "node_textfile_scrape_error is not 0"
diff <(grep '^dmp_' <<<"$text" | gpu_count_masked | sort) \
  <(grep '^dmp_' <<<"$scrape" | gpu_count_masked | sort) \
  || fail "node_exporter serves other dmp_ samples than the file holds"
pass "node_exporter serves the file, scrape error 0"

elsewhere=$(inside find / \( -path /proc -o -path /sys -o -path $textfile_dir \) -prune -o -user dmp-agent -print)
[ -z "$elsewhere" ] || fail "files of the agent outside $textfile_dir: $elsewhere"
pass "nothing written outside $textfile_dir"

score=$(inside systemd-analyze security dmp-agent | sed -n 's/.*Overall exposure level for dmp-agent.service: \([0-9.]*\).*/\1/p')
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure $score above 2.0"
verify=$(inside systemd-analyze verify /lib/systemd/system/dmp-agent.service 2>&1)
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
pass "exposure $score, systemd-analyze verify clean"

cg=/sys/fs/cgroup
limits="$(inside cat $cg/memory/system.slice/dmp-agent.service/memory.limit_in_bytes \
  $cg/pids/system.slice/dmp-agent.service/pids.max | tr '\n' ' ')$(inside ps -o ni=,cls= -p "$pid")"
[ "$(tr -s ' ' <<<"$limits")" = "67108864 32 15 B" ] || fail "limits, nice, policy in force: '$limits'"
pass "memory and task limits, nice level and batch policy in force"

# Figures for the note: the service's peak memory (cgroup v1) and the agent's peak resident size.
peak=$(inside cat /sys/fs/cgroup/memory/system.slice/dmp-agent.service/memory.max_usage_in_bytes || echo '?')
hwm=$(inside sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$pid/status")
tasks=$(inside systemctl show -p TasksCurrent --value dmp-agent)
echo "figures: exposure=$score package_bytes=$(stat -c %s "$deb") cgroup_peak_bytes=$peak VmHWM=$hwm tasks=$tasks"

# 4. kill -9: systemd brings the agent back within seconds.
inside kill -KILL "$pid"
restarted() { local p; p=$(main_pid); [ "$p" != 0 ] && [ "$p" != "$pid" ] && inside systemctl is-active -q dmp-agent; }
wait_until 10 restarted || fail "no new agent within 10 s of kill -9"
pass "restarted after kill -9"

# 5. Upgrade to a rebuilt package: restarted on the new binary, the file stays fresh.
rebuilt=$root/root/fixtures/rebuilt
rm -rf "$rebuilt" && mkdir -p "$rebuilt" && dpkg-deb -R "$deb" "$rebuilt/tree"
sed -i "s/^Version: .*/Version: ${version}+rebuilt1/" "$rebuilt/tree/DEBIAN/control"
dpkg-deb -b --root-owner-group "$rebuilt/tree" "$rebuilt/dmp-agent.deb" >/dev/null
before=$(main_pid)
inside apt-get install -y -qq /root/fixtures/rebuilt/dmp-agent.deb >/dev/null
[ "$(inside dpkg-query -W -f='${Version}' dmp-agent)" = "${version}+rebuilt1" ] || fail "upgrade not installed"
inside test -e "$metrics" || fail "the upgrade removed the metrics file"
after=$(main_pid)
[ "$after" != "$before" ] && [ "$after" != 0 ] || fail "not restarted on upgrade"
exe=$(inside readlink "/proc/$after/exe")
[ "$exe" = /usr/sbin/dmp-agent ] || fail "the agent runs '$exe', not the upgraded binary"
wait_until 40 fresh_since "$(inside date +%s)" || fail "metrics file not rewritten after the upgrade"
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
echo "PASS"
