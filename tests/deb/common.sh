# Sourced by the installed checks (test-deb.sh, test-repo.sh): running
# commands in the booted root, reporting, waiting, and the agent's service
# as the checks see it. Uses the sourcing script's here, dist and kind.
textfile_dir=/opt/node_exporter/textfile_collector
metrics=$textfile_dir/zad.prom
# Where the package installs the agent.
binary=/usr/sbin/dmp-agent

inside() { "$here/container/in.sh" "$@"; }
fail() { echo "FAIL ($dist, $kind): $*" >&2; exit 1; }
pass() { echo "ok (${SECONDS} s, $dist, $kind): $*"; }
fresh_since() { [ "$(inside stat -c %Y "$metrics")" -gt "$1" ]; }
main_pid() { inside systemctl show -p MainPID --value dmp-agent; }
# wait_until SECONDS COMMAND...: polls once a second.
wait_until() {
  local limit=$1; shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 1; done
  return 1
}
cleanup() { "$here/container/stop.sh" >/dev/null || true; }

# upgraded_from PID: the service runs a new agent on the installed binary
# (not on a file that dpkg has replaced since), which writes the file again.
upgraded_from() {
  local after exe
  inside test -e "$metrics" || fail "the upgrade removed the metrics file"
  after=$(main_pid)
  [ "$after" != "$1" ] && [ "$after" != 0 ] || fail "not restarted on upgrade"
  exe=$(inside readlink "/proc/$after/exe")
  [ "$exe" = "$binary" ] || fail "the agent runs '$exe', not the upgraded binary"
  wait_until 40 fresh_since "$(inside date +%s)" || fail "metrics file not rewritten after the upgrade"
}
