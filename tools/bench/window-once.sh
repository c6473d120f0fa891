#!/bin/sh
# One start of PROGRAM (quilm or bare-view) on $DISPLAY in fresh HOME and XDG folders and its own D-Bus
# session, ended at the page's DOMContentLoaded (every script of the page has run): the run's length is
# exec to that moment plus the session's start, for a tool that times whole processes. PROBE is
# start-probe.c built as a shared object (see window-ratio.py).
#
# usage: DISPLAY=:N tools/bench/window-once.sh PROBE PROGRAM
set -eu
W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
mkdir -p "$W/data" "$W/cache" "$W/config"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$W" XDG_DATA_HOME="$W/data" XDG_CACHE_HOME="$W/cache" XDG_CONFIG_HOME="$W/config" \
  VELMORACP_URL=http://127.0.0.1:9 QUILM_BENCH_EXIT=1 QUILM_BENCH_PROBE="$1" \
  dbus-run-session -- sh -c 'LD_PRELOAD="$QUILM_BENCH_PROBE" exec "$1" >/dev/null 2>&1 </dev/null' sh "$2" 2>/dev/null
