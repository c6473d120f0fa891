#!/bin/sh
# One large zip entry streamed to a file: quilm-dev zip-entry (read_zip_entry) against unzip -p, in
# alternating pairs. The entry is a tar of system folders (about SIZE_MB, deflated with zip -6). Prints the
# median wall time and peak memory of each and the speed ratio unzip/quilm pair by pair (goal: at least
# 0.9, and a peak of at most 32 MiB whatever the entry's size).
#
# usage: tools/bench/zip-entry-ratio.sh BUILD_DIR [PAIRS=5] [SIZE_MB=300]
#   Needs zip, unzip, tar, GNU time (/usr/bin/time) and python3; about 3 × SIZE_MB of free space in TMPDIR.
set -eu
B=$(cd "$1" && pwd); PAIRS=${2:-5}; SIZE_MB=${3:-300}
W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
# Whole files from these folders until the tar reaches the size.
python3 - "$W/list" "$SIZE_MB" <<'X'
import os, sys
limit, total, out = int(sys.argv[2]) << 20, 0, open(sys.argv[1], "w")
for root in ("/usr/include", "/usr/share/doc", "/usr/share/icons", "/usr/share/locale", "/usr/lib/python3"):
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(base, f)
            if os.path.islink(p) or not os.path.isfile(p): continue
            if total >= limit: break
            total += os.path.getsize(p); out.write(p + "\n")
X
tar -cf "$W/bundle.tar" -T "$W/list" 2>/dev/null
(cd "$W" && zip -q -6 bundle.zip bundle.tar && rm bundle.tar)
ENTRY_BYTES=$(unzip -Zl "$W/bundle.zip" bundle.tar | awk '{print $4}')
echo "entry bundle.tar: $ENTRY_BYTES bytes, archive $(stat -c %s "$W/bundle.zip") bytes"
run() {  # NAME COMMAND...: "NAME seconds peak-KiB"
  name=$1; shift
  /usr/bin/time -f "$name %e %M" -o "$W/time" "$@" >/dev/null
  cat "$W/time"
}
quilm() { run quilm "$B/quilm-dev" zip-entry "$W/bundle.zip" bundle.tar "$ENTRY_BYTES" "$W/q.tar"; }
unzip_p() { run unzip sh -c "unzip -p '$W/bundle.zip' bundle.tar > '$W/u.tar'"; }
quilm >/dev/null; unzip_p >/dev/null  # warm the page cache
for i in $(seq "$PAIRS"); do
  if [ $((i % 2)) -eq 1 ]; then quilm; unzip_p; else unzip_p; quilm; fi
done | python3 -c '
import statistics, sys
rows = {"quilm": [], "unzip": []}
for line in sys.stdin:
    name, secs, peak = line.split()
    rows[name].append((float(secs), int(peak) / 1024))
for name, r in rows.items():
    print(f"{name:6s} wall {statistics.median(x[0] for x in r):6.3f} s   peak {max(x[1] for x in r):7.1f} MiB")
speed = [u[0] / q[0] for q, u in zip(rows["quilm"], rows["unzip"])]
print(f"speed unzip/quilm pair by pair: min {min(speed):.2f} median {statistics.median(speed):.2f} max {max(speed):.2f}")
'
cmp -s "$W/q.tar" "$W/u.tar" && echo "outputs identical" || echo "outputs differ"
