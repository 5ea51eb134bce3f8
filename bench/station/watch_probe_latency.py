#!/usr/bin/env python3
# The time from a port appearing to its probe, through the real tool: "quenmar-flash --watch"
# on one fixture name, which is made to point at a fresh pseudo-terminal at a random moment; the
# time until the probe's bytes arrive on the terminal's other side. No device answers, so every
# plug-in ends as "no device" and the next one is a new port.
# Usage: watch_probe_latency.py QUENMAR_FLASH FIRMWARE.pex PASSPHRASE [ROUNDS]
import os
import pty
import random
import select
import signal
import subprocess
import sys
import tempfile
import time
import tty

PROBE = b"$#"


def main():
    flash, pex, passphrase = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, QUENMAR_SERIAL_PORTS="")
        fixture = os.path.join(home, "fixture")
        tool = subprocess.Popen(
            [flash, "--watch", "-p", fixture, "--file", pex, "--passphrase", passphrase],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)  # firmware checked, watcher running
        delays = []
        for _ in range(rounds):
            master, slave = pty.openpty()
            tty.setraw(slave)
            time.sleep(random.uniform(0.2, 0.9))
            os.symlink(os.ttyname(slave), fixture)
            start = time.monotonic()
            seen = b""
            while PROBE not in seen:
                ready, _, _ = select.select([master], [], [], 5)
                if not ready:
                    break
                seen += os.read(master, 100)
            if PROBE in seen:
                delays.append(time.monotonic() - start)
            os.unlink(fixture)
            time.sleep(0.8)  # the watcher sees it gone before the next plug-in
            os.close(master)
            os.close(slave)
        tool.send_signal(signal.SIGINT)
        tool.wait(30)
    delays.sort()
    n = len(delays)
    if n == 0:
        print("no probe arrived")
        return 1
    print("port appearing to probe through quenmar-flash --watch, %d of %d plug-ins: "
          "median %.0f ms, 90th percentile %.0f ms, max %.0f ms"
          % (n, rounds, 1000 * delays[n // 2], 1000 * delays[int(n * 0.9)], 1000 * delays[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
