#!/bin/sh
# Makes the fleet's certificates and passwords with openssl (package
# openssl) and bcrypt hashes with htpasswd (package apache2-utils). Run it on
# the operator's machine, never on a player: the CA's key stays there.
#
#   make-credentials.sh ca DIR
#       DIR/ca.key (0600) and DIR/ca.crt: the fleet's CA, ECDSA P-256,
#       valid 10 years. Every player and central server trusts DIR/ca.crt.
#   make-credentials.sh server DIR NAME [ADDRESS-OR-NAME...]
#       DIR/NAME.key (0600) and DIR/NAME.crt, signed by the fleet's CA, for
#       the DNS name NAME and the IP addresses and further DNS names given,
#       valid 825 days: one per player (its name as Prometheus and vmagent
#       address it) and one per central host (its own name and the name of
#       the address the two front hosts share).
#   make-credentials.sh password FILE
#       FILE (0600): a new random password, 32 hexadecimal digits.
#   make-credentials.sh bcrypt USER FILE
#       prints "USER: HASH", the bcrypt hash (cost 10) of the password in
#       FILE, for basic_auth_users of node_exporter's web configuration. The
#       password goes through standard input, never a command line.
set -eu
umask 077

usage() { sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

case ${1:-} in
  ca)
    [ $# -eq 2 ] || usage
    mkdir -p "$2"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$2/ca.key" -out "$2/ca.crt" -days 3650 -subj "/CN=dmp-agent fleet CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      2>/dev/null
    chmod 0644 "$2/ca.crt"
    ;;
  server)
    [ $# -ge 3 ] || usage
    dir=$2 name=$3
    shift 3
    san=DNS:$name
    # An IPv6 address has colons, an IPv4 address digits and dots alone.
    for address in "$@"; do
      case $address in
        *:*) san=$san,IP:$address ;;
        *[!0-9.]*) san=$san,DNS:$address ;;
        *) san=$san,IP:$address ;;
      esac
    done
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$name" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n' \
      "$san" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 825 -sha256 -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
    rm -f "$dir/$name.csr" "$dir/$name.ext"
    chmod 0644 "$dir/$name.crt"
    ;;
  password)
    [ $# -eq 2 ] || usage
    openssl rand -hex 16 >"$2"
    ;;
  bcrypt)
    [ $# -eq 3 ] || usage
    htpasswd -niB -C 10 "$2" <"$3" | sed -n 's/^\([^:]*\):/\1: /p'
    ;;
  *) usage ;;
esac
