#!/bin/sh
# After this host's VictoriaMetrics starts (ExecStartPost of
# victoria-metrics-catch-up.conf): copies from the other store host what
# this store may lack. A store that dies outright (killed, crashed, its host
# lost power) loses the samples it had accepted but not yet written, a few
# seconds' worth, and their senders never send them again; the other store
# has them. The copy spans from five minutes before this store's last
# saved scrape of itself (-selfScrapeInterval; without one, from five
# minutes before this start) to this start; what arrives twice is kept once
# (-dedup.minScrapeInterval).
#   install -m 0755 deploy/central/store-catch-up.sh /usr/local/bin/dmp-store-catch-up
# Usage: dmp-store-catch-up OTHER_HOST_URL (its vmauth: https://central-b.example:8427)
# It reads the other host as the relay user, with the relay's CA and
# password (/etc/vmagent-relay, readable by _victoria-metrics).
set -eu
peer=$1
own=http://127.0.0.1:8428/victoria-metrics
ca=/etc/vmagent-relay/ca.crt
password=/etc/vmagent-relay/relay-password
started=$(date +%s)

tries=0
until curl --silent --fail --output /dev/null "$own/health"; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || { echo "the store did not answer" >&2; exit 1; }
  sleep 1
done
last=$(curl --silent --fail --get "$own/api/v1/query" \
  --data-urlencode 'query=max(tlast_over_time(vm_app_uptime_seconds{job="victoria-metrics",instance="self"}[400d]))' \
  --data-urlencode "time=$((started - 1))" |
  sed -n 's/.*"value":\[[^,]*,"\([0-9]*\).*/\1/p')
from=$((${last:-$started} - 300))
# The password goes to curl through its standard input, never a command
# line; the store's own scrape of itself stays its own.
printf 'user = "relay:%s"\n' "$(cat "$password")" |
  curl --silent --show-error --fail --config - --cacert "$ca" --get "$peer/api/v1/export/native" \
    --data-urlencode 'match[]={__name__!="",job!="victoria-metrics"}' \
    --data-urlencode "start=$from" --data-urlencode "end=$started" |
  curl --silent --show-error --fail --data-binary @- "$own/api/v1/import/native"
echo "copied $from to $started from $peer"
