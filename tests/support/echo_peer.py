#!/usr/bin/env python3
"""A serial peer on a pseudo-terminal that sends back every byte it receives.

Prints the slave path on its first line, then echoes until it is ended (SIGTERM). It keeps its own descriptor of the slave open, so the
client may open and close the slave as often as it likes without a hang-up.
"""
import os
import select
import signal
import sys
import tty


def main():
    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        select.select([master], [], [])
        data = os.read(master, 65536)
        while data:
            data = data[os.write(master, data):]


if __name__ == "__main__":
    main()
