#!/usr/bin/env python3
"""Writes sample-firmware.hex: a realistic, deterministic Intel HEX firmware image.

The image is contiguous from address 0 (no gaps), 6,000 bytes long, in 16-byte data
records with CR LF line ends. It opens with an extended linear address record, as many
toolchains write, and closes with an end-of-file record. The content is a vector table
of little-endian addresses, pseudo-random "code" from a fixed-seed generator, and a
version string, so every run of this script writes the same file.

Usage: make-sample.py [OUTPUT]   (default: sample-firmware.hex beside this script)
"""
import os
import sys

IMAGE_SIZE = 6000
RECORD_BYTES = 16
VERSION = b"Quenmar FW 1.0 sample build\0"


def image_bytes():
    data = bytearray()
    # Vector table: stack top, then 47 handler addresses (odd: thumb code).
    data += (0x20002000).to_bytes(4, "little")
    for n in range(47):
        data += (0x00000200 + 4 * n + 1).to_bytes(4, "little")
    seed = 0x5EED1234
    while len(data) < IMAGE_SIZE - len(VERSION):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        data.append((seed >> 16) & 0xFF)
    data += VERSION
    assert len(data) == IMAGE_SIZE
    return bytes(data)


def record(rtype, address, payload):
    body = bytes([len(payload), (address >> 8) & 0xFF, address & 0xFF, rtype]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample-firmware.hex")
    data = image_bytes()
    lines = [record(0x04, 0, b"\x00\x00")]
    for address in range(0, len(data), RECORD_BYTES):
        lines.append(record(0x00, address, data[address:address + RECORD_BYTES]))
    lines.append(record(0x01, 0, b""))
    with open(out, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))


if __name__ == "__main__":
    main()
