#!/usr/bin/env bash
# dmp-agent's signed apt repository, made with reprepro from the suites of
# deploy/apt/distributions, and the release's files beside it with their
# signed SHA256SUMS (docs/RELEASING.md). REPO is reprepro's state (conf/,
# db/); REPO/public is what a web server serves to the players: dists/,
# pool/, the public key and releases/VERSION/.
#
# Usage: apt-repo.sh publish REPO DEB... TARBALL
#          the packages into the canary suites of every release, the files
#          into releases/VERSION with SHA256SUMS and SHA256SUMS.asc
#        apt-repo.sh promote REPO
#          the canary suites' dmp-agent to every player's suites, every
#          suite signed again
#        apt-repo.sh pull REPO VERSION
#          VERSION out of the canary suites (the suites every player
#          follows keep theirs)
#        apt-repo.sh verify DIR KEYRING
#          DIR's SHA256SUMS.asc made by KEYRING's key, and every file of
#          SHA256SUMS with its sum
#        apt-repo.sh test-key GNUPGHOME
#          makes a throwaway signing key in GNUPGHOME unless one is there,
#          prints its fingerprint
# The signing key: REPO_KEY, a fingerprint in GNUPGHOME's secret keyring
# (gpg's default one without GNUPGHOME). Without REPO_KEY, a throwaway
# test key made in build/repo-key signs: no player should trust it.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
releases=(bullseye bookworm trixie)
# dmp-agent-push needs vmagent 1.79 or later, which bullseye lacks: it is
# not offered there, and its Depends would refuse it anyway.
declare -A push_offered=([bullseye]=no [bookworm]=yes [trixie]=yes)
keyring_name=dmp-agent-archive-keyring.gpg

# test_key GNUPGHOME: a signing key without a passphrase, for tests alone.
test_key() {
  local home=$1
  mkdir -p "$home" && chmod 0700 "$home"
  if ! gpg --homedir "$home" --list-secret-keys --with-colons 2>/dev/null | grep -q '^sec'; then
    gpg --homedir "$home" --batch --quiet --passphrase '' --quick-gen-key \
      'dmp-agent test repository (made by make repo, not for players)' ed25519 sign never
  fi
  gpg --homedir "$home" --list-secret-keys --with-colons | awk -F: '/^fpr/ {print $10; exit}'
}

# signing_key: REPO_KEY and GNUPGHOME set for gpg and reprepro; a test key's
# agent is stopped on exit.
signing_key() {
  if [ -z "${REPO_KEY:-}" ]; then
    export GNUPGHOME=$checkout/build/repo-key
    REPO_KEY=$(test_key "$GNUPGHOME")
    trap 'gpgconf --kill gpg-agent' EXIT
    echo "apt-repo.sh: signing with the test key $REPO_KEY of $GNUPGHOME: no player should trust it" >&2
  fi
  gpg --list-secret-keys "$REPO_KEY" >/dev/null || { echo "no secret key $REPO_KEY" >&2; exit 1; }
}

reprepro_in() {
  local repo
  repo=$(realpath -m "$1"); shift
  mkdir -p "$repo/conf"
  sed "s/@REPO_KEY@/$REPO_KEY/" "$checkout/deploy/apt/distributions" >"$repo/conf/distributions"
  reprepro --silent --basedir "$repo" --outdir "$repo/public" "$@"
}

publish() {
  local repo=$1 version dir deb release file
  shift
  version=$(dpkg-deb -f "$1" Version)
  for release in "${releases[@]}"; do
    for deb in "$@"; do
      case $deb in
        *.deb) ;;
        *) continue ;;
      esac
      [ "$(dpkg-deb -f "$deb" Package)" = dmp-agent-push ] && [ "${push_offered[$release]}" = no ] && continue
      reprepro_in "$repo" includedeb "$release-canary" "$deb"
    done
  done
  gpg --export --export-options export-minimal "$REPO_KEY" >"$repo/public/$keyring_name"

  dir=$repo/public/releases/$version
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$@" "$dir/"
  # The bill of materials as the package ships it.
  dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/share/doc/dmp-agent/dmp-agent.cdx.json >"$dir/dmp-agent.cdx.json"
  # The glob is expanded before the redirection makes SHA256SUMS.
  (cd "$dir" && sha256sum -- * >SHA256SUMS)
  gpg --batch --yes --armor --local-user "$REPO_KEY" --detach-sign --output "$dir/SHA256SUMS.asc" "$dir/SHA256SUMS"
  verify "$dir" "$repo/public/$keyring_name"
  echo "release files of $version with their signed sums: $dir"
  reprepro_in "$repo" ls dmp-agent
}

promote() {
  local repo=$1 release
  for release in "${releases[@]}"; do
    reprepro_in "$repo" copysrc "$release" "$release-canary" dmp-agent
  done
  # Every suite signed again, with REPO_KEY: the step that moves the
  # repository to a new key.
  reprepro_in "$repo" export
  reprepro_in "$repo" ls dmp-agent
}

pull() {
  local repo=$1 version=$2 release
  for release in "${releases[@]}"; do
    reprepro_in "$repo" removesrc "$release-canary" dmp-agent "$version"
  done
  reprepro_in "$repo" ls dmp-agent
}

verify() {
  local dir=$1 keyring
  keyring=$(realpath "$2")
  gpgv --quiet --keyring "$keyring" "$dir/SHA256SUMS.asc" "$dir/SHA256SUMS" 2>/dev/null \
    || { echo "$dir/SHA256SUMS: no good signature by the key of $keyring" >&2; return 1; }
  (cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS)
}

usage() {
  sed -n '/^# Usage:/,/^# The signing key/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
case ${1:-} in
  publish) [ $# -ge 3 ] || usage; signing_key; shift; publish "$@" ;;
  promote) [ $# -eq 2 ] || usage; signing_key; promote "$2" ;;
  pull) [ $# -eq 3 ] || usage; signing_key; pull "$2" "$3" ;;
  verify) [ $# -eq 3 ] || usage; verify "$2" "$3" ;;
  test-key) [ $# -eq 2 ] || usage; test_key "$2" ;;
  *) usage ;;
esac
