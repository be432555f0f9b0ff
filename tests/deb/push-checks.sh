# Sourced by test-deb.sh: node_exporter over TLS with basic auth, and the
# push of its samples through vmagent to a VictoriaMetrics behind vmauth,
# both run inside the container as the central side would run them. Uses
# test-deb.sh's inside, fail, pass, wait_until, root, dist, kind, version.
deploy=$here/../../deploy
player=$SD_HOSTNAME
central_url=https://127.0.0.1:8427
push_url=$central_url/api/v1/write
fixtures=/root/fixtures
pki=$fixtures/pki
# Debian 11's vmagent (1.53) takes its passwords on the command line alone.
declare -A push_offered=([bullseye]=no [bookworm]=yes [trixie]=yes)
# node_exporter 1.1.2 names the flag --web.config, later ones --web.config.file.
declare -A web_config_flag=([bullseye]=--web.config)

# The operator's credentials, made with deploy/make-credentials.sh as
# deploy/README.md shows, and a curl configuration for each password curl
# sends, so that no password is on a command line here either.
make_credentials() {
  local dir=$root$pki name
  "$deploy/make-credentials.sh" ca "$dir"
  "$deploy/make-credentials.sh" server "$dir" "$player"
  "$deploy/make-credentials.sh" server "$dir" central.example 127.0.0.1
  for name in node-exporter remote-write reader wrong; do
    "$deploy/make-credentials.sh" password "$dir/$name-password"
  done
  curl_config prometheus node-exporter
  curl_config reader reader
}
# curl_config USER NAME: $pki/NAME.curl logs in as USER with NAME's password.
curl_config() {
  printf 'user = "%s:%s"\n' "$1" "$(cat "$root$pki/$2-password")" >"$root$pki/$2.curl"
}

# node_exporter serves over TLS with basic auth, as deploy/README.md sets it up.
node_exporter_tls() {
  local dir=/etc/prometheus/node-exporter
  chroot "$root" install -d -m 0750 -o root -g prometheus $dir
  chroot "$root" install -m 0644 "$pki/$player.crt" $dir/tls.crt
  chroot "$root" install -m 0640 -g prometheus "$pki/$player.key" $dir/tls.key
  {
    printf 'tls_server_config:\n  cert_file: %s/tls.crt\n  key_file: %s/tls.key\n' $dir $dir
    printf 'basic_auth_users:\n  '
    "$deploy/make-credentials.sh" bcrypt prometheus "$root$pki/node-exporter-password"
  } >"$root$dir/web.yml"
  chroot "$root" chown root:prometheus $dir/web.yml
  chmod 0640 "$root$dir/web.yml"
  echo "ARGS=\"--collector.textfile.directory=$textfile_dir ${web_config_flag[$dist]:---web.config.file}=$dir/web.yml\"" \
    >"$root/etc/default/prometheus-node-exporter"
}

# node_scrape [CURL-OPTION...]: node_exporter's answer over TLS, checked
# against the fleet's CA for the player's name.
node_scrape() {
  inside curl -s --cacert $pki/ca.crt --resolve "$player:9100:127.0.0.1" "$@" "https://$player:9100/metrics"
}

# refusals DOOR URL [OPTION...]: the refusal checks the simulated fleet runs
# too (dmpfake.refusals), inside the root, the passwords read from their
# files there.
refusals() {
  local out
  out=$(inside env PYTHONPATH=$fixtures python3 -m dmpfake.refusals --ca $pki/ca.crt "$@" 2>&1) \
    || fail "the $1 refusals: $out"
}

check_node_exporter_refusals() {
  refusals node-exporter "https://$player:9100" --connect 127.0.0.1 --user prometheus \
    --password $pki/node-exporter-password --wrong $pki/wrong-password
  pass "node_exporter over TLS refuses no password (401), a wrong one (401) and plain HTTP (400), takes the password (200)"
}

# The central side for the test, on one store host: VictoriaMetrics and the
# relay that takes the pushed players' writes on the loopback, behind vmauth
# over TLS, started with the paths and ports of deploy/central; the relay
# writes to this store alone. Every password that vmauth.yml names is set,
# the players' and the reader's to those of the checks.
start_central() {
  local dir=$fixtures/central
  inside install -d -m 0700 $dir
  inside install -m 0644 /root/fixtures/deploy/central/vmauth.yml $dir/vmauth.yml
  inside sh -c "{ echo PLAYER_PASSWORD=\$(cat $pki/remote-write-password)
    echo READER_PASSWORD=\$(cat $pki/reader-password)
    for name in \$(grep -o '%{[A-Z_]*_PASSWORD}' $dir/vmauth.yml | tr -d '%{}' | sort -u | grep -vx 'PLAYER_PASSWORD\|READER_PASSWORD'); do
      echo \${name}=\$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    done
  } >$dir/passwords"
  inside systemd-run -q --unit=fixture-victoria-metrics /usr/bin/victoria-metrics \
    -storageDataPath=$dir/storage -httpListenAddr=127.0.0.1:8428 -http.pathPrefix=/victoria-metrics \
    -search.latencyOffset=1s
  inside systemd-run -q --unit=fixture-relay /usr/bin/vmagent -httpListenAddr=127.0.0.1:8429 \
    -http.pathPrefix=/relay -remoteWrite.tmpDataPath=$dir/relay \
    -remoteWrite.url=http://127.0.0.1:8428/victoria-metrics/api/v1/write
  inside systemd-run -q --unit=fixture-vmauth --property=EnvironmentFile=$dir/passwords \
    /usr/bin/vmauth -auth.config=$dir/vmauth.yml -httpListenAddr=127.0.0.1:8427 \
    -tls -tlsCertFile=$pki/central.example.crt -tlsKeyFile=$pki/central.example.key
  wait_until 20 inside curl -so /dev/null --cacert $pki/ca.crt $central_url/ || fail "vmauth does not answer"
  check_central_refusals
}

check_central_refusals() {
  refusals vmauth $central_url --reader $pki/reader-password --player $pki/remote-write-password \
    --wrong $pki/wrong-password
  pass "vmauth refuses queries and writes without a password (401), an unknown user (400 or 401) and the players' password for queries (400), takes the reader's (200)"
}

# central_export SELECTOR: the raw samples VictoriaMetrics holds, one JSON line per series.
central_export() {
  inside curl -sf -K $pki/reader.curl --cacert $pki/ca.crt "$central_url/api/v1/export" \
    --data-urlencode "match[]=$1"
}
# samples_since SELECTOR TIME: how many samples of the one series taken after TIME (s).
samples_since() {
  central_export "$1" | /usr/bin/python3 -c '
import json, sys
rows = [json.loads(line) for line in sys.stdin if line.strip()]
print(sum(t > float(sys.argv[1]) * 1000 for row in rows for t in row["timestamps"]) if len(rows) == 1 else -1)' "$2"
}
pushed_since() { [ "$(samples_since "$1" "$2")" -gt 0 ]; }

# The operator's configuration: the URL, and the secrets readable by the
# service's group alone, as deploy/README.md has them.
configure_push() {
  local name
  inside sed -i "s|^REMOTE_WRITE_URL=.*|REMOTE_WRITE_URL=$push_url|" /etc/dmp-agent/push.conf
  for name in ca.crt remote-write-password node-exporter-password; do
    inside install -m 0640 -g dmp-agent-push $pki/$name /etc/dmp-agent/push/$name
  done
}

push_pid() { inside systemctl show -p MainPID --value dmp-agent-push; }

# The running push: the series arrive with the pulled player's labels, the
# unit's restrictions, no secret in sight, and a restart after kill -9.
check_push_running() {
  local since pid up secret where score verify peak hwm listening
  since=$(inside date +%s)
  inside systemctl restart dmp-agent-push
  inside systemctl is-active -q dmp-agent-push || fail "dmp-agent-push not active"
  pid=$(push_pid)
  inside grep -q "^Uid:.*[^0-9]$(inside id -u dmp-agent-push)[^0-9]" "/proc/$pid/status" \
    || fail "vmagent not running as dmp-agent-push"
  up="up{job=\"node\",instance=\"$player:9100\",shard=\"push\"}"
  wait_until 60 pushed_since "$up" "$since" || fail "no $up arrived: $(inside journalctl -q -o cat -u dmp-agent-push)"
  [ "$(central_export "$up" | /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["values"][-1])')" = 1 ] \
    || fail "vmagent's scrape of node_exporter over TLS failed: $(central_export "$up")"
  central_export "{__name__=~\"dmp_.+\",instance=\"$player:9100\",job=\"node\",shard=\"push\"}" \
    | grep -q '"__name__":"dmp_gpu_errors"' || fail "the agent's families did not arrive"
  pass "vmagent scrapes node_exporter over TLS with basic auth and pushes over TLS with a password: up 1, the agent's families, instance=\"$player:9100\" job=\"node\""

  # The central side's relay listens on vmagent's own port here: the
  # push's process itself must hold no listening socket.
  listening=$(inside python3 - "$pid" <<'EOF'
import os, sys
pid = sys.argv[1]
listen = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    with open(table) as rows:
        listen |= {row.split()[9] for row in list(rows)[1:] if row.split()[3] == "0A"}
links = (os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd"))
print(len({link[8:-1] for link in links if link.startswith("socket:[")} & listen))
EOF
)
  [ "$listening" = 0 ] || fail "vmagent holds $listening listening sockets"
  for secret in remote-write node-exporter; do
    secret=$(cat "$root$pki/$secret-password")
    for where in "ps -eo args" "systemctl show dmp-agent-push" "systemctl cat dmp-agent-push" \
      "journalctl -b -o cat" "cat /proc/$pid/cmdline /proc/$pid/environ"; do
      # shellcheck disable=SC2086
      ! inside $where 2>/dev/null | grep -qF "$secret" || fail "a password is visible in '$where'"
    done
  done
  [ "$(inside sh -c "stat -c '%a %U:%G' /etc/dmp-agent/push /etc/dmp-agent/push/*" | sort -u | xargs)" \
    = "640 root:dmp-agent-push 750 root:dmp-agent-push" ] || fail "the secrets are readable beyond the service's group"
  pass "no listener; no password in ps, the unit, systemctl show, the journal or the process's environment"

  score=$(inside systemd-analyze security dmp-agent-push | sed -n 's/.*Overall exposure level for dmp-agent-push.service: \([0-9.]*\).*/\1/p')
  awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "push exposure '$score' above 2.0"
  verify=$(inside systemd-analyze verify "$(inside systemctl show -p FragmentPath --value dmp-agent-push)" 2>&1)
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  pass "push exposure $score, systemd-analyze verify clean"

  inside kill -KILL "$pid"
  push_restarted() { local p; p=$(push_pid); [ "$p" != 0 ] && [ "$p" != "$pid" ] && inside systemctl is-active -q dmp-agent-push; }
  wait_until 20 push_restarted || fail "no new vmagent within 20 s of kill -9"
  since=$(inside date +%s)
  wait_until 60 pushed_since "$up" "$since" || fail "nothing pushed after the restart"
  pass "vmagent restarted after kill -9 and pushes again"

  peak=$(inside cat /sys/fs/cgroup/memory/system.slice/dmp-agent-push.service/memory.max_usage_in_bytes || echo '?')
  hwm=$(inside sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$(push_pid)/status")
  echo "figures ($dist, $kind, push): victoria-metrics=$(inside dpkg-query -W -f='${Version}' victoria-metrics)" \
    "exposure=$score cgroup_peak_bytes=$peak VmHWM=$hwm tasks=$(inside systemctl show -p TasksCurrent --value dmp-agent-push)"
}

# The package: refused where the release's vmagent is too old; elsewhere
# installed (the database of victoria-metrics kept off), run, upgraded,
# removed and purged.
check_push_package() {
  local deb=$fixtures/dmp-agent-push_${version}_all.deb out before
  if [ "${push_offered[$dist]}" = no ]; then
    out=$(inside apt-get install -y "$deb" 2>&1) && fail "dmp-agent-push installed on $dist"
    grep -q 'Depends: victoria-metrics (>= 1.79)' <<<"$out" || fail "apt refused dmp-agent-push otherwise: $out"
    pass "apt refuses dmp-agent-push: $dist's vmagent cannot read its password from a file"
    return
  fi
  inside apt-get install -y -qq "$deb" >/dev/null || fail "dmp-agent-push did not install"
  inside systemctl is-enabled -q dmp-agent-push || fail "dmp-agent-push not enabled"
  [ "$(inside systemctl show -p ActiveState,ConditionResult --value dmp-agent-push | xargs)" = "inactive no" ] \
    || fail "dmp-agent-push did not wait for its credentials"
  [ "$(inside systemctl show -p ActiveState,ConditionResult --value victoria-metrics | xargs)" = "inactive no" ] \
    || fail "the victoria-metrics database started on the player"
  [ "$(inside stat -c '%a %U:%G' /etc/dmp-agent/push)" = "750 root:dmp-agent-push" ] || fail "/etc/dmp-agent/push is open beyond the service's group"
  pass "installed: enabled, waiting for its credentials; victoria-metrics' database kept off"
  start_central
  configure_push
  check_push_running

  # Upgrade to a rebuilt package: vmagent restarted, pushing on.
  out=$root$fixtures/rebuilt-push
  rm -rf "$out" && mkdir -p "$out" && dpkg-deb -R "$root$deb" "$out/tree"
  sed -i "s/^Version: .*/Version: ${version}+rebuilt1/" "$out/tree/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$out/tree" "$out/dmp-agent-push.deb" >/dev/null
  before=$(push_pid)
  inside apt-get install -y -qq $fixtures/rebuilt-push/dmp-agent-push.deb >/dev/null
  [ "$(inside dpkg-query -W -f='${Version}' dmp-agent-push)" = "${version}+rebuilt1" ] || fail "push upgrade not installed"
  [ "$(push_pid)" != "$before" ] && inside systemctl is-active -q dmp-agent-push || fail "vmagent not restarted on upgrade"
  [ "$(inside sed -n 's/^REMOTE_WRITE_URL=//p' /etc/dmp-agent/push.conf)" = "$push_url" ] || fail "the upgrade lost push.conf"
  out=$(inside date +%s)
  wait_until 60 pushed_since "up{instance=\"$player:9100\",shard=\"push\"}" "$out" || fail "nothing pushed after the upgrade"
  pass "upgrade restarted vmagent, configuration kept, pushing on"

  inside apt-get remove -y -qq dmp-agent-push >/dev/null
  inside pgrep -x -u dmp-agent-push vmagent >/dev/null && fail "vmagent still running after remove"
  [ "$(inside systemctl show -p LoadState --value dmp-agent-push)" = not-found ] || fail "the push unit is still known"
  inside test -e /lib/systemd/system/victoria-metrics.service.d/dmp-agent-push.conf && fail "the database's drop-in left after remove"
  pass "remove stopped vmagent"
  inside apt-get purge -y -qq dmp-agent-push >/dev/null
  inside getent passwd dmp-agent-push && fail "push user left after purge"
  inside getent group dmp-agent-push && fail "push group left after purge"
  for out in /etc/dmp-agent /var/lib/dmp-agent-push /var/lib/private/dmp-agent-push; do
    inside test -e $out && fail "$out left after purge"
  done
  pass "purge removed the push user, its configuration, its secrets and its buffer"
  inside systemctl stop fixture-vmauth fixture-relay fixture-victoria-metrics
}

# The tarball: install.sh --push refuses a vmagent that is too old and
# changes nothing then; elsewhere it installs the push, which runs once the
# credentials are in place, and run again changes nothing. uninstall.sh
# (test-deb.sh) removes it with the rest.
check_push_tarball() {
  local out before pid
  if [ "${push_offered[$dist]}" = no ]; then
    before=$(inside_listing with-times)
    out=$(inside "$release/install.sh" --push "$push_url" 2>&1) && fail "install.sh --push accepted $dist's vmagent"
    grep -q 'cannot read its password from a file' <<<"$out" || fail "install.sh --push refused otherwise: $out"
    diff -u <(echo "$before") <(inside_listing with-times) || fail "a refused install.sh --push changed the machine"
    pass "install.sh --push refuses $dist's vmagent, which cannot read its password from a file, and changes nothing"
    return
  fi
  out=$(inside "$release/install.sh" --push "$push_url") || fail "install.sh --push failed: $out"
  grep -q 'starts once /etc/dmp-agent/push holds' <<<"$out" || fail "install.sh --push did not say what the service waits for: $out"
  [ "$(inside systemctl show -p ActiveState,ConditionResult --value dmp-agent-push | xargs)" = "inactive no" ] \
    || fail "dmp-agent-push did not wait for its credentials"
  start_central
  configure_push
  check_push_running

  before=$(inside_listing with-times) pid=$(push_pid)
  inside "$release/install.sh" --push "$push_url" >/dev/null || fail "install.sh --push run again failed"
  diff -u <(echo "$before") <(inside_listing with-times) || fail "install.sh --push run twice changed the machine"
  [ "$(push_pid)" = "$pid" ] || fail "install.sh --push run twice restarted vmagent"
  pass "install.sh --push run twice changes nothing"
}
