#!/bin/sh
# The headless bridge under a flood of fresh unsigned connections from another local account (uid 65534,
# through setpriv): half send nothing, half part of a head, each kept open until newer ones replace it.
# Meanwhile this account calls a command through fresh connections and through one kept-alive
# connection, each call with a 2 s limit. Prints both success rates and the slowest successful fresh
# call (goal: at least 99 % of fresh calls, every kept-alive call).
#
# usage: tools/bench/bridge-flood.sh BUILD_DIR [SECONDS=20] [HEADLESS=BUILD_DIR/quilm-headless]
#   Run as root (the flood drops to uid 65534); needs setpriv and /usr/bin/python3.
set -eu
B=$(cd "$1" && pwd); SECONDS_RUN=${2:-20}; HEADLESS=${3:-$B/quilm-headless}
W=$(mktemp -d); chmod 0755 "$W"; trap 'kill $HPID $FPID 2>/dev/null || true; rm -rf "$W"' EXIT
HOME="$W/home" XDG_DATA_HOME="$W/data" XDG_CACHE_HOME="$W/cache" VELMORACP_URL=http://127.0.0.1:9 \
  QUILM_HEADLESS_TOKEN=bench "$HEADLESS" --listen 127.0.0.1:0 >"$W/ready" 2>/dev/null &
HPID=$!
for _ in $(seq 200); do grep -q '"url"' "$W/ready" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/.*"url":"http:\/\/127.0.0.1:\([0-9]*\)".*/\1/p' "$W/ready")
[ -n "$PORT" ] || { echo "quilm-headless did not start"; exit 1; }

cat >"$W/flood.py" <<'X'
import socket, sys, time
port, until = int(sys.argv[1]), time.time() + float(sys.argv[2])
open_ones, opened, n = [], 0, 0
while time.time() < until:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        if n % 2: s.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        open_ones.append(s); opened += 1
    except OSError:
        pass
    n += 1
    if len(open_ones) > 200: open_ones.pop(0).close()
print(f"flood: {opened} connections opened by uid 65534", file=sys.stderr)
X
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$W/flood.py" "$PORT" "$((SECONDS_RUN + 2))" &
FPID=$!
sleep 1

/usr/bin/python3 - "$PORT" "$SECONDS_RUN" <<'X'
import http.client, sys, threading, time
port, run = int(sys.argv[1]), float(sys.argv[2])
body, headers = '{"cmd":"no_such_command"}', {"Authorization": "Bearer bench", "Content-Type": "application/json"}
answer = '{"ok":false,"error":"Command no_such_command not found"}'
def call(c):
    c.request("POST", "/ipc", body, headers)
    r = c.getresponse()
    return r.status == 200 and r.read().decode() == answer
stats = {"fresh": [0, 0], "kept": [0, 0]}
slowest = [0.0]
until = time.time() + run
def fresh():
    while time.time() < until:
        t = time.time(); ok = False
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2); ok = call(c); c.close()
        except Exception:
            pass
        stats["fresh"][1] += 1; stats["fresh"][0] += ok
        if ok: slowest[0] = max(slowest[0], time.time() - t)
        time.sleep(0.01)
def kept():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    while time.time() < until:
        ok = False
        try: ok = call(c)
        except Exception: c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        stats["kept"][1] += 1; stats["kept"][0] += ok
        time.sleep(0.01)
threads = [threading.Thread(target=fresh), threading.Thread(target=kept)]
for t in threads: t.start()
for t in threads: t.join()
for name, (ok, total) in stats.items():
    label = "fresh signed-in calls" if name == "fresh" else "kept-alive calls"
    print(f"{label}: {ok}/{total} ({100.0 * ok / max(total, 1):.2f} %)")
print(f"slowest successful fresh call: {slowest[0] * 1000:.1f} ms")
X
wait $FPID 2>/dev/null || true
