#!/usr/bin/env python3
"""K local servers printing R lines a second for T seconds, held by quilm-headless or by tmux.

  chatty-servers.py quilm [-k 50] [-r 100] [-t 120] [BUILD_DIR]
  chatty-servers.py tmux  [-k 50] [-r 100] [-t 120] [BUILD_DIR]
  chatty-servers.py pairs [-n 10] [-k 50] [-r 100] [-t 120] [BUILD_DIR]

quilm: a quilm-headless of its own (own home, data folder and catalogue of K local servers running the
fixture printer tests/quilm_fixture_server --ticks 1000/R) launches the K servers through its commands
while an event stream is open, as the page has it; after T seconds it stops them and is ended with SIGTERM.
tmux: one tmux server holds the same K printers, one session each, for T seconds.

The last line is one JSON object: "up" (quilm-headless answered to the end and was still there), for quilm
the console lines that reached the event stream ("lines_streamed"), the
holder's processor seconds over the T seconds ("holder_cpu_s": quilm-headless alone, or the tmux server;
"keepers_cpu_s": the K console keepers), per printing server as a share of a core ("per_server_core"),
and for quilm the resident memory when idle and at its peak while printing (KiB). Exit status 1 when
quilm-headless did not stay up.

pairs: N runs of each, in turn (quilm, tmux, quilm, ...), then the processor time per printing server of
quilm-headless over tmux's pair by pair (goal: at most 1), with and without the keepers, as min, median and
max; how many of the N quilm runs stayed up (goal: all) and the largest peak-over-idle memory (goal: under 2).
Ten pairs at the defaults take about 50 minutes.

The whole run is one process tree: this script reaps what leaves it (a subreaper), so a timer of the
whole command (/usr/bin/time, or a side-by-side pair of runs of both modes) counts the keepers and the
tmux server too. BUILD_DIR: the project's CMake build folder (default build/).
"""

import argparse
import ctypes
import http.client
import json
import os
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

APP_ID = "com.cindermoorex.quilm"
TICK = os.sysconf("SC_CLK_TCK")
PR_SET_CHILD_SUBREAPER = 36


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    except OSError:
        return 0.0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, 0)
        except ChildProcessError:
            return
        if pid == 0:
            return


def catalogue_record(sid, home, command):
    return {
        "id": sid, "displayName": sid, "description": "a printer", "game": "Test", "engine": "test",
        "icon": "icons/test.png", "accentColor": "#7c3aed", "tags": [],
        "installPath": {"windows": None, "linux": home, "macos": None},
        "remote": {"host": "", "sshPort": 22, "sshUser": "quilm", "screenName": sid},
        "rcon": {"port": 27999, "protocol": "rest", "txAdminPort": None}, "ports": [],
        "launch": {"type": "local-process", "command": command, "workdir": home},
        "monitor": {"type": "rest-api", "queryPort": None, "apiPort": None, "rconPort": None,
                    "playerCountEndpoint": None, "statusEndpoint": None},
        "update": {"type": "custom", "appId": None, "checkUrl": None, "channel": None, "packId": None},
        "mods": [], "velmoracpIntegration": False, "antiCheat": None, "banner": None, "bgVideo": None,
        "connectUrl": None, "clientAppId": None, "modpack": None,
    }


class Headless:
    def __init__(self, build, home, ids, command):
        resources = os.path.join(home, "resources", "servers")
        os.makedirs(resources)
        with open(os.path.join(resources, "manifest.json"), "w") as f:
            json.dump({"servers": ids}, f)
        for sid in ids:
            with open(os.path.join(resources, f"{sid}.json"), "w") as f:
                json.dump(catalogue_record(sid, home, command), f)
        self.streamed = 0  # server-log events read from the event stream
        self.token = "%048x" % random.getrandbits(192)
        env = dict(os.environ, QUILM_HEADLESS_TOKEN=self.token, HOME=home,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), VELMORACP_URL="http://127.0.0.1:9",
                   MODRINTH_API_BASE="http://127.0.0.1:9")
        self.process = subprocess.Popen(
            [os.path.join(build, "quilm-headless"), "--listen", "127.0.0.1:0", "--resource-dir",
             os.path.dirname(resources)], env=env, stdout=subprocess.PIPE, stderr=sys.stderr)
        self.url = json.loads(self.process.stdout.readline())["url"]
        db = sqlite3.connect(os.path.join(home, "data", APP_ID, "kelvo.db"), timeout=30)
        now = int(time.time())
        db.execute("INSERT INTO user_sessions (id, user_id, username, role, access_token_enc, expires_at, created_at)"
                   " VALUES ('bench', '1001', 'bench', 'owner', NULL, ?, ?)", (now + 86400, now))
        db.commit()
        db.close()

    def ipc(self, cmd, args):
        request = urllib.request.Request(
            self.url + "/ipc", data=json.dumps({"cmd": cmd, "args": args}).encode(),
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                return json.load(reply)
        except OSError as error:
            return {"ok": False, "error": f"(no answer: {error})"}

    def read_events(self, stop):
        request = urllib.request.Request(self.url + "/events", headers={"Authorization": f"Bearer {self.token}"})
        try:
            with urllib.request.urlopen(request, timeout=30) as stream:
                while not stop.is_set():
                    piece = stream.read1(65536)
                    if not piece:
                        break
                    self.streamed += piece.count(b'"server-log-')
        except (OSError, http.client.HTTPException):
            pass

    def alive(self):
        return self.process.poll() is None


def run_quilm(build, k, rate, seconds):
    home = tempfile.mkdtemp(prefix="quilm-chatty-")
    ids = [f"printer-{i}" for i in range(k)]
    printer = os.path.join(build, "tests", "quilm_fixture_server")
    headless = Headless(build, home, ids, f"'{printer}' --ticks {max(1, 1000 // rate)}")
    pid = headless.process.pid
    try:
        stop = threading.Event()
        events = threading.Thread(target=headless.read_events, args=(stop,), daemon=True)
        events.start()
        time.sleep(3)  # idle: the runtime, the monitor's first ticks, the open event stream
        idle = rss_kib(pid)
        up = True
        for sid in ids:
            answer = headless.ipc("launch_server", {"id": sid})
            if not answer.get("ok"):
                print(f"launch_server {sid}: {answer}", file=sys.stderr)
                up = False
                break
        keepers = [p for p in children(pid)]
        start_cpu = cpu_seconds(pid)
        start_keepers = sum(cpu_seconds(p) for p in keepers)
        peak = idle
        end = time.monotonic() + seconds
        while up and time.monotonic() < end:
            time.sleep(1)
            peak = max(peak, rss_kib(pid))
            up = headless.alive() and headless.ipc("get_server_status", {"id": ids[0]}).get("ok", False)
        holder = cpu_seconds(pid) - start_cpu
        kept = sum(cpu_seconds(p) for p in keepers) - start_keepers
        up = up and headless.alive()
        for sid in ids:
            headless.ipc("stop_server", {"id": sid})
        stop.set()
        return {"mode": "quilm", "servers": k, "rate": rate, "seconds": seconds, "up": up,
                "lines_streamed": headless.streamed,
                "holder_cpu_s": round(holder, 2), "keepers_cpu_s": round(kept, 2),
                "per_server_core": round(holder / seconds / k, 5),
                "per_server_core_with_keepers": round((holder + kept) / seconds / k, 5),
                "idle_rss_kib": idle, "peak_rss_kib": peak, "peak_over_idle": round(peak / idle, 2) if idle else None}
    finally:
        if headless.alive():
            headless.process.send_signal(signal.SIGTERM)
            try:
                headless.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                headless.process.kill()
        shutil.rmtree(home, ignore_errors=True)


def run_tmux(build, k, rate, seconds):
    socket = f"chatty-{os.getpid()}"
    printer = os.path.join(build, "tests", "quilm_fixture_server")
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    try:
        for i in range(k):
            subprocess.run(tmux + ["new-session", "-d", "-s", f"printer-{i}", "-x", "200", "-y", "50",
                                   f"exec '{printer}' --ticks {max(1, 1000 // rate)}"], check=True)
        server = int(subprocess.run(tmux + ["display-message", "-p", "#{pid}"], check=True, capture_output=True,
                                    text=True).stdout)
        start = cpu_seconds(server)
        time.sleep(seconds)
        holder = cpu_seconds(server) - start
        return {"mode": "tmux", "servers": k, "rate": rate, "seconds": seconds, "up": True,
                "holder_cpu_s": round(holder, 2), "per_server_core": round(holder / seconds / k, 5)}
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True)


def run_pairs(build, k, rate, seconds, n):
    def one(mode):
        done = subprocess.run([sys.executable, __file__, mode, build, "-k", str(k), "-r", str(rate), "-t", str(seconds)],
                              capture_output=True, text=True)
        lines = done.stdout.strip().splitlines()
        try:
            return json.loads(lines[-1])
        except (IndexError, ValueError):
            return {"up": False}

    def spread(values):
        values = sorted(values)
        return f"{values[0]:.3f} {statistics.median(values):.3f} {values[-1]:.3f}" if values else "-"

    ratios, with_keepers, memory, up = [], [], [], 0
    for i in range(n):
        quilm, tmux = one("quilm"), one("tmux")
        print(f"pair {i + 1}: quilm {json.dumps(quilm)}\n        tmux {json.dumps(tmux)}", flush=True)
        up += bool(quilm.get("up"))
        if quilm.get("up") and tmux.get("per_server_core"):
            ratios.append(quilm["per_server_core"] / tmux["per_server_core"])
            with_keepers.append(quilm["per_server_core_with_keepers"] / tmux["per_server_core"])
            memory.append(quilm["peak_over_idle"])
    print(f"K={k} R={rate} T={seconds}: up in {up} of {n} runs; peak over idle memory at most "
          f"{max(memory) if memory else '-'}")
    print(f"processor time per printing server, quilm-headless / tmux (min median max): {spread(ratios)}")
    print(f"  with the console keepers:                                        {spread(with_keepers)}")
    return up == n


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mode", choices=["quilm", "tmux", "pairs"])
    parser.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build"))
    parser.add_argument("-k", type=int, default=50, help="servers")
    parser.add_argument("-r", type=int, default=100, help="lines a second each")
    parser.add_argument("-t", type=int, default=120, help="seconds of printing")
    parser.add_argument("-n", type=int, default=10, help="pairs of runs (pairs)")
    a = parser.parse_args()
    if a.mode == "pairs":
        sys.exit(0 if run_pairs(os.path.abspath(a.build), a.k, a.r, a.t, a.n) else 1)
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    run = run_quilm if a.mode == "quilm" else run_tmux
    result = run(os.path.abspath(a.build), a.k, a.r, a.t)
    reap_all()
    print(json.dumps(result), flush=True)
    sys.exit(0 if result["up"] else 1)


if __name__ == "__main__":
    main()
