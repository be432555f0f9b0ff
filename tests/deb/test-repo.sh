#!/usr/bin/env bash
# A player of one release that takes the agent from the signed apt
# repository (scripts/apt-repo.sh), configured with nothing but the shipped
# deploy/apt/dmp-agent.sources, the repository's keyring and the
# unattended-upgrades snippet, in a booted minimal root. The repository is
# served over HTTP from outside the container, on the loopback of its
# network namespace. The procedure of docs/RELEASING.md, step by step: the
# player installs the agent; refuses a repository signed with another key
# and one whose Packages file was altered, its agent running on; ignores a
# release on the canary suite until it follows that suite, then upgrades;
# goes back once the release is pulled; and takes the release through
# unattended-upgrades once it is promoted.
# Usage: test-repo.sh DIST REPO KEYHOME OTHER_KEYHOME NEXT_DEB
#   REPO: a repository where the current version was published, signed by
#   the key of the GnuPG home KEYHOME; NEXT_DEB: dmp-agent of a newer
#   version (dmp-agent-push beside it). Copies of REPO and of both homes
#   are made beside REPO. Needs root; DEB_TEST_ROOT as in test-deb.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
dist=$1 kind=repo
source_repo=$(realpath "$2") next_deb=$(realpath "$5")
source "$here/common.sh"
version=$(cd "$checkout" && dpkg-parsechangelog -S Version)
next=$(dpkg-deb -f "$next_deb" Version)
next_debs=("$next_deb" "$(dirname "$next_deb")/dmp-agent-push_${next}_all.deb")
base=${DEB_TEST_ROOT:-/tmp/dmp-deb-root}-$dist
root=$base-$kind
export SD_ROOT=$root SD_STATE=$root.state SD_NAME=dmp-deb-test-$$ SD_HOSTNAME=zad-player-1
work=$(dirname "$source_repo")/$dist-repo
port=8080
url=http://127.0.0.1:$port/current
sources=/etc/apt/sources.list.d/dmp-agent.sources
keyring=$(sed -n 's/^Signed-By: //p' "$checkout/deploy/apt/dmp-agent.sources")

# The repositories served in turn (work/current names the one served) and
# the signing keys, each GnuPG home with its own agent.
rm -rf "$work" && mkdir -p "$work"
cp -a "$source_repo" "$work/good"
cp -a "$3" "$work/key" && cp -a "$4" "$work/other-key"
key_of() { gpg --homedir "$1" --list-secret-keys --with-colons | awk -F: '/^fpr/ {print $10; exit}'; }
# repo HOME DIR COMMAND...: apt-repo.sh on DIR, signing with HOME's key.
repo() {
  local home=$1 dir=$2; shift 2
  GNUPGHOME=$home REPO_KEY=$(key_of "$home") "$checkout/scripts/apt-repo.sh" "$1" "$dir" "${@:2}" >>"$work/repo.log"
}
serve() { ln -sfn "$1/public" "$work/current"; }

server=
cleanup_all() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  gpgconf --homedir "$work/key" --kill gpg-agent
  gpgconf --homedir "$work/other-key" --kill gpg-agent
  cleanup
}

# 1. A player: the root of the installed checks, with unattended-upgrades
# from apt's cache there; then the release's own Debian sources are gone,
# and its apt knows the agent's repository alone, from the shipped files.
"$here/make-root.sh" "$dist" "$base" "$root"
trap cleanup_all EXIT
"$here/container/boot.sh" >/dev/null
# The checks run unattended-upgrades themselves, not at the timers' hour.
inside systemctl mask -q --now apt-daily.timer apt-daily-upgrade.timer
inside apt-get install -y -qq --no-install-recommends unattended-upgrades >/dev/null
inside rm -f /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list
inside install -d -m 0755 "$(dirname "$keyring")"
cp "$work/good/public/dmp-agent-archive-keyring.gpg" "$root$keyring"
chmod 0644 "$root$keyring"
# follow SUITES: the shipped .sources with the test server's address.
follow() {
  sed -e "s|^URIs: .*|URIs: $url|" -e "s|^Suites: .*|Suites: $1|" \
    "$checkout/deploy/apt/dmp-agent.sources" >"$root$sources"
}
follow "$dist"
cp "$checkout/deploy/apt/51dmp-agent-unattended-upgrades" "$root/etc/apt/apt.conf.d/"
serve "$work/good"
nsenter --net="/proc/$(cat "$SD_STATE/leader")/ns/net" \
  /usr/bin/python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >"$work/http.log" 2>&1 &
server=$!
wait_until 10 inside curl -sfo /dev/null "$url/dmp-agent-archive-keyring.gpg" || fail "the repository is not served"

installed() { inside dpkg-query -W -f='${Version}' dmp-agent; }
# candidate PACKAGE: the version apt would install, "(none)" or "" if none.
candidate() { inside apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }
# update: apt-get update, which must succeed.
update() { inside apt-get update -q >"$work/update.log" 2>&1 || fail "apt-get update: $(cat "$work/update.log")"; }

# 2. Install from the repository, which apt checks against the keyring.
update
inside apt-get install -y -qq dmp-agent >/dev/null 2>&1 || fail "dmp-agent did not install from the repository"
[ "$(installed)" = "$version" ] || fail "installed $(installed), want $version"
inside systemctl is-active -q dmp-agent || fail "service not active"
wait_until 40 inside test -s "$metrics" || fail "no metrics file"
pass "installed $version from $url with the shipped .sources and keyring, running"
# dmp-agent-push: offered where the release's vmagent can run it.
push=$(candidate dmp-agent-push)
declare -A push_wanted=([bullseye]="" [bookworm]=$version [trixie]=$version)
[ "$push" = "${push_wanted[$dist]}" ] || fail "dmp-agent-push's candidate is '$push', want '${push_wanted[$dist]}'"
pass "dmp-agent-push ${push:-not} offered on $dist"

# refused DIR TEXT...: apt-get update on the served repository DIR says
# each of the texts (apt keeps the previous lists of a source it already
# had and may only warn, without failing); apt still offers the
# installed version alone, and the agent runs on as it was.
refused() {
  local dir=$1 out pid
  shift
  pid=$(main_pid)
  serve "$dir"
  out=$(inside apt-get update -q 2>&1) || true
  for text in "$@"; do
    grep -qiE "$text" <<<"$out" || fail "apt-get update took $(basename "$dir") without '$text': $out"
  done
  [ "$(candidate dmp-agent)" = "$version" ] || fail "apt offers dmp-agent $(candidate dmp-agent) from $(basename "$dir")"
  inside apt-get -s upgrade | grep -q '^Inst dmp-agent ' && fail "apt would upgrade from $(basename "$dir")"
  [ "$(installed)" = "$version" ] && [ "$(main_pid)" = "$pid" ] && inside systemctl is-active -q dmp-agent \
    || fail "the agent did not run on after $(basename "$dir") was refused"
  grep -m1 -iE "$1" <<<"$out"
}

# 3. Another key signs the next release: apt refuses the repository.
cp -a "$work/good" "$work/other-signed"
repo "$work/other-key" "$work/other-signed" publish "${next_debs[@]}"
repo "$work/other-key" "$work/other-signed" promote
other=$(key_of "$work/other-key")
said=$(refused "$work/other-signed" "${other: -16}" "error occurred during the signature verification|is not signed")
pass "a repository signed with another key refused ($said), $version running on"

# 4. The next release, signed, but the Packages file that lists it altered
# on the way: one digit of dmp-agent's checksum, the compressed copy remade.
cp -a "$work/good" "$work/altered"
repo "$work/key" "$work/altered" publish "${next_debs[@]}"
repo "$work/key" "$work/altered" promote
packages=$work/altered/public/dists/$dist/main/binary-amd64/Packages
cp "$packages" "$work/Packages.signed"
awk '/^Package: / {agent = $2 == "dmp-agent"}
  agent && /^SHA256: / {$2 = (substr($2, 1, 1) == "0" ? "1" : "0") substr($2, 2)} {print}' \
  "$work/Packages.signed" >"$packages"
cmp -s "$packages" "$work/Packages.signed" && fail "Packages not altered"
gzip -n -9 -c "$packages" >"$packages.gz"
said=$(refused "$work/altered" "Hash Sum mismatch|File has unexpected size")
pass "a repository whose Packages file was altered refused ($said), $version running on"

# 5. The next release on the canary suites: a player that does not follow
# them keeps its agent.
serve "$work/good"
repo "$work/key" "$work/good" publish "${next_debs[@]}"
pid=$(main_pid)
update
inside apt-get upgrade -y -qq >/dev/null
[ "$(installed)" = "$version" ] && [ "$(main_pid)" = "$pid" ] || fail "a player outside the canaries took $next"
pass "$next on the canary suite: a player outside the canaries keeps $version"

# 6. The player joins the canaries: apt-get upgrade takes the release.
follow "$dist $dist-canary"
update
inside apt-get upgrade -y -qq >/dev/null
[ "$(installed)" = "$next" ] || fail "apt-get upgrade installed $(installed), want $next"
upgraded_from "$pid"
pass "a canary takes $next through apt-get upgrade; the service runs the new binary"

# 7. The release is pulled: apt keeps it until the player goes back to the
# version of the suite every player follows.
repo "$work/key" "$work/good" pull "$next"
pid=$(main_pid)
update
inside apt-get upgrade -y -qq >/dev/null
[ "$(installed)" = "$next" ] || fail "apt-get upgrade moved a pulled release to $(installed)"
inside apt-get install -y -qq --allow-downgrades "dmp-agent=$version" >/dev/null
[ "$(installed)" = "$version" ] || fail "the way back installed $(installed), want $version"
upgraded_from "$pid"
pass "$next pulled: apt keeps it, an explicit downgrade brings back $version, running"

# 8. The player leaves the canaries; the release, published again, is
# promoted: unattended-upgrades takes it, with the shipped snippet alone.
follow "$dist"
repo "$work/key" "$work/good" publish "${next_debs[@]}"
repo "$work/key" "$work/good" promote
pid=$(main_pid)
update
snippet=/etc/apt/apt.conf.d/51dmp-agent-unattended-upgrades
# unattended_upgrade LOG: one run, its debugging output in LOG.
unattended_upgrade() {
  inside unattended-upgrade -d >"$work/$1" 2>&1 || fail "unattended-upgrade failed: $(tail -20 "$work/$1")"
}
inside mv "$snippet" "$snippet.off"
unattended_upgrade unattended-upgrade-without.log
[ "$(installed)" = "$version" ] || fail "unattended-upgrades took $(installed) without the snippet"
inside mv "$snippet.off" "$snippet"
unattended_upgrade unattended-upgrade.log
[ "$(installed)" = "$next" ] || fail "unattended-upgrades left $(installed): $(tail -20 "$work/unattended-upgrade.log")"
upgraded_from "$pid"
pass "promoted: unattended-upgrades takes $next with the snippet (not without), the service runs the new binary"
echo "PASS ($dist, $kind)"
