#!/usr/bin/env python3
"""The window's start and memory against a bare GTK 3 + WebKitGTK 4.1 view (bare-view.c), in alternating
pairs inside one Xvfb. Each run: fresh HOME and XDG folders, its own D-Bus session, VELMORACP_URL on a
closed loopback port. The clock starts when the program is exec'd (behind a gate, after the D-Bus daemon is
up) and stops at the page's DOMContentLoaded, when every script of the page has run (start-probe.c,
LD_PRELOAD); memory is the RSS and PSS of the program and its WebKit children, SETTLE seconds later. Prints the medians and the
ratios quilm/bare pair by pair (goals: start at most 1.05, RSS and PSS at most 1.10).

usage: tools/bench/window-ratio.py BUILD_DIR [--pairs 7] [--settle 5]
(window-once.sh times one start as a whole run, for a tool that times whole processes.)
Needs Xvfb, dbus-run-session, cc and pkg-config webkit2gtk-4.1.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def compile_helpers(out):
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], capture_output=True, text=True,
                           check=True).stdout.split()
    bare, probe = os.path.join(out, "bare-view"), os.path.join(out, "start-probe.so")
    subprocess.run(["cc", "-O2", "-o", bare, os.path.join(HERE, "bare-view.c")] + flags, check=True)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", probe, os.path.join(HERE, "start-probe.c")]
                   + flags + ["-ldl"], check=True)
    return bare, probe


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(r, 64)
        if not chunk:
            sys.exit("Xvfb did not start")
        display += chunk
    os.close(r)
    return proc, ":" + display.decode().strip()


def parents():
    out = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    s = f.read()
                out[int(d)] = int(s[s.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    return out


def tree(pid):
    table, found, todo = parents(), [pid], [pid]
    while todo:
        p = todo.pop()
        for child, parent in table.items():
            if parent == p:
                found.append(child)
                todo.append(child)
    return found


def rss_pss(pid):
    vals = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[2] == "kB":
                    vals[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return vals.get("Rss", 0) / 1024, vals.get("Pss", 0) / 1024


def run_env(work, display, probe):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND", "QUILM_"))}
    env.update(DISPLAY=display, VELMORACP_URL="http://127.0.0.1:9", QUILM_BENCH_MARK=os.path.join(work, "mark"),
               QUILM_BENCH_PROBE=probe)
    for k in ("HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        env[k] = os.path.join(work, k.lower())
        os.makedirs(env[k])
    return env


GATE = 'echo ready; read go; LD_PRELOAD="$QUILM_BENCH_PROBE" exec "$@" >/dev/null 2>&1 </dev/null'


def one_run(program, probe, display, settle):
    work = tempfile.mkdtemp(prefix="quilm-window-")
    env = run_env(work, display, probe)
    gate = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", GATE, "sh", program], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if gate.stdout.readline().strip() != b"ready":
        sys.exit("the gate did not start")
    t0 = time.monotonic_ns()
    gate.stdin.write(b"go\n")
    gate.stdin.flush()
    start_ms = None
    deadline = time.monotonic() + 40
    while start_ms is None and time.monotonic() < deadline:
        time.sleep(0.005)
        try:
            with open(env["QUILM_BENCH_MARK"]) as f:
                start_ms = (int(f.read()) - t0) / 1e6
        except (OSError, ValueError):
            pass
    time.sleep(settle)
    table = parents()
    programs = [c for c, p in table.items() if p == gate.pid and open(f"/proc/{c}/comm").read().strip() != "dbus-daemon"]
    pids = tree(programs[0]) if programs else []
    rss = sum(rss_pss(p)[0] for p in pids)
    pss = sum(rss_pss(p)[1] for p in pids)
    if programs:
        os.kill(programs[0], signal.SIGTERM)
    try:
        gate.wait(timeout=10)
    except subprocess.TimeoutExpired:
        gate.kill()
        gate.wait()
    time.sleep(0.3)
    for pid in parents():  # whatever the run left behind, by its HOME
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={env['HOME']}".encode() in f.read().split(b"\0"):
                    os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(work, ignore_errors=True)
    return start_ms, rss, pss


def spread(values, form="{:.0f}"):
    return f"min {form.format(min(values))} median {form.format(statistics.median(values))} max {form.format(max(values))}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--settle", type=float, default=5.0)
    a = ap.parse_args()
    quilm = os.path.join(os.path.abspath(a.build), "quilm")
    tmp = tempfile.mkdtemp(prefix="quilm-window-bin-")
    xvfb = None
    try:
        bare, probe = compile_helpers(tmp)
        xvfb, display = start_xvfb()
        programs = {"quilm": quilm, "bare": bare}
        for p in programs.values():
            one_run(p, probe, display, 1)  # warm-up: page cache, font caches
        res = {n: [] for n in programs}
        for i in range(a.pairs):
            for n in (["bare", "quilm"] if i % 2 == 0 else ["quilm", "bare"]):
                res[n].append(one_run(programs[n], probe, display, a.settle))
                s, rss, pss = res[n][-1]
                print(f"pair {i + 1} {n:5s} scripts run {s:.0f} ms | RSS {rss:.0f} MiB PSS {pss:.0f} MiB", flush=True)
        for n, r in res.items():
            print(f"{n:5s} scripts run ms {spread([x[0] for x in r])} | RSS MiB {spread([x[1] for x in r])}"
                  f" | PSS MiB {spread([x[2] for x in r])}")
        pairs = list(zip(res["quilm"], res["bare"]))
        for i, label in ((0, "start"), (1, "RSS"), (2, "PSS")):
            print(f"ratio quilm/bare {label:5s}: {spread([q[i] / b[i] for q, b in pairs], '{:.2f}')}")
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
