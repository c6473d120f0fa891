#!/bin/sh
# The page's assets from quilm-headless as a browser fetches them (Accept-Encoding: gzip, deflate, br) and
# as a client without Brotli (gzip, deflate), in alternating pairs over one kept-alive connection each.
# Prints, per mode, the median time to the script bundle's first byte and to the last byte of all five
# assets, and the ratio Brotli/gzip pair by pair (both are stored forms: the ratio should be near 1, and
# the first byte well under 20 ms).
#
# usage: tools/bench/asset-encoding-ratio.sh BUILD_DIR [PAIRS=9]
#   Needs curl and python3.
set -eu
B=$(cd "$1" && pwd); PAIRS=${2:-9}
W=$(mktemp -d); trap 'kill $PID 2>/dev/null || true; rm -rf "$W"' EXIT
mkdir -p "$W/home"
HOME=$W/home XDG_DATA_HOME=$W/home/data XDG_CACHE_HOME=$W/home/cache XDG_CONFIG_HOME=$W/home/config \
  VELMORACP_URL=http://127.0.0.1:9 QUILM_HEADLESS_TOKEN=bench "$B/quilm-headless" --listen 127.0.0.1:0 >"$W/ready" 2>/dev/null &
PID=$!
for _ in $(seq 100); do [ -s "$W/ready" ] && break; sleep 0.05; done
URL=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$W/ready")
INDEX=$(curl -s "$URL/")
JS=$(printf '%s' "$INDEX" | grep -o '/assets/index-[A-Za-z0-9_-]*\.js' | head -1)
CSS=$(printf '%s' "$INDEX" | grep -o '/assets/index-[A-Za-z0-9_-]*\.css' | head -1)
fetch() {  # MODE ENCODINGS: one line "first-byte-of-js total" in seconds
  curl -s -H "Accept-Encoding: $2" -w '%{time_starttransfer} %{time_total}\n' \
    -o /dev/null "$URL/" -o /dev/null "$URL/preflash.css" -o /dev/null "$URL$JS" -o /dev/null "$URL$CSS" \
    -o /dev/null "$URL/images/quilm-logo.png" |
    awk -v mode="$1" 'NR == 3 { js = $1 } { total += $2 } END { print mode, js, total }'
}
for i in $(seq 0 "$PAIRS"); do
  if [ $((i % 2)) -eq 0 ]; then fetch br 'gzip, deflate, br'; fetch gzip 'gzip, deflate'
  else fetch gzip 'gzip, deflate'; fetch br 'gzip, deflate, br'; fi
done | tail -n +3 | python3 -c '
import statistics, sys
rows = {"br": [], "gzip": []}
for line in sys.stdin:
    mode, js, total = line.split()
    rows[mode].append((float(js), float(total)))
for mode, r in rows.items():
    print(f"{mode:5s} script first byte {statistics.median(x[0] for x in r) * 1000:7.2f} ms"
          f"   all five assets {statistics.median(x[1] for x in r) * 1000:7.2f} ms   ({len(r)} fetches)")
ratios = [b[1] / g[1] for b, g in zip(rows["br"], rows["gzip"])]
print(f"ratio br/gzip, all five assets, pair by pair: min {min(ratios):.2f} median {statistics.median(ratios):.2f} max {max(ratios):.2f}")
'
