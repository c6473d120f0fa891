#!/usr/bin/env python3
"""A printer's run under the console keeper against its run into `cat >/dev/null`, one whole process each.

  keeper-flood.py cat PRINTER [ARG...]               PRINTER ARG... | cat >/dev/null
  keeper-flood.py keeper KEEPER PRINTER [ARG...]     PRINTER ARG... under KEEPER, no launcher attached
  keeper-flood.py attached KEEPER PRINTER [ARG...]   the same with a launcher attached that reads every frame

Each ends once the printer has ended (the keeper is ended then). Time the pair side by side, e.g.
  P=build/tests/quilm_fixture_server; K=build/quilm-keeper
  keeper-flood.py keeper $K $P --wide-lines 2000000 200   against   keeper-flood.py cat $P --wide-lines 2000000 200
The fixture's --lines N prints short lines ("line N"), --wide-lines N W lines of W bytes.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def into_cat(printer):
    p = subprocess.Popen(printer, stdout=subprocess.PIPE)
    c = subprocess.Popen(["cat"], stdin=p.stdout, stdout=subprocess.DEVNULL)
    p.stdout.close()
    p.wait()
    c.wait()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    except OSError:
        return []


def under_keeper(keeper, printer, attached):
    with tempfile.TemporaryDirectory() as d:
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(d, "k.sock"))
        listener.listen()
        # The keeper takes its listening socket as descriptor 3, which may be the listener's own already.
        own = listener.fileno() == 3
        if not own:
            os.dup2(listener.fileno(), 3, inheritable=True)
        k = subprocess.Popen([keeper, "--server-id", "flood", "--socket-dir", d, "--socket-name", "k.sock",
                              "--cwd", d, "--"] + printer, pass_fds=(3,), start_new_session=True)
        if not own:
            os.close(3)
        listener.close()
        reader = None
        if attached:
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.connect(os.path.join(d, "k.sock"))
            client.sendall(struct.pack("<IBQ", 9, 7, 0))  # Attach, nothing stored

            def drain():
                while client.recv(1 << 20):
                    pass
            reader = threading.Thread(target=drain, daemon=True)
            reader.start()
        while not children(k.pid):
            time.sleep(0.0005)
        while children(k.pid):
            time.sleep(0.0005)
        k.kill()
        k.wait()


def main():
    mode, rest = sys.argv[1], sys.argv[2:]
    # The keeper starts the printer in a folder of its own, so a relative path would name nothing there.
    if mode == "cat" and rest:
        rest[0] = os.path.abspath(rest[0])
    elif mode in ("keeper", "attached") and len(rest) > 1:
        rest[0], rest[1] = os.path.abspath(rest[0]), os.path.abspath(rest[1])
    if mode == "cat":
        into_cat(rest)
    elif mode in ("keeper", "attached"):
        under_keeper(rest[0], rest[1:], mode == "attached")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
