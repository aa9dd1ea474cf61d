#!/usr/bin/env bash
# Installs the outside programs that the status server's tests talk to, if
# missing: headless Chromium (the page as a person sees it) and Prometheus
# with promtool (a real scrape, the alerting rules' unit tests); and chrony,
# whose chronyd (run with -x, never touching the clock) takes the receiver's
# time in the timesync tests. Debian's packages only; a browser build of its
# own is never downloaded.
set -euo pipefail

missing=()
command -v chromium > /dev/null || missing+=(chromium)
{ command -v prometheus > /dev/null && command -v promtool > /dev/null; } || missing+=(prometheus)
{ command -v chronyd > /dev/null && command -v chronyc > /dev/null; } || missing+=(chrony)
[ ${#missing[@]} -eq 0 ] && exit 0
if ! command -v apt-get > /dev/null || [ "$(id -u)" != 0 ]; then
    echo "install_test_services: ${missing[*]} missing, and no apt-get as root here to install them;" \
         "the tests that need them skip (and fail under CI)" >&2
    [ -z "${CI:-}" ] || exit 1
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
