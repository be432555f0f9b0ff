#!/bin/sh
# keepalived's check of a store host (keepalived.conf): the host may hold the
# front's address while vmauth, VictoriaMetrics and the relay all answer on
# it, each on its own port. Exits 0 when they do.
#   install -m 0755 deploy/central/front-check.sh /etc/keepalived/dmp-front-check.sh
set -eu
for url in https://127.0.0.1:8427/health http://127.0.0.1:8428/victoria-metrics/health \
  http://127.0.0.1:8429/relay/health; do
  # vmauth's certificate names the host, not the loopback: its answer is
  # what counts here, not who it is.
  curl --silent --fail --insecure --max-time 2 --output /dev/null "$url"
done
