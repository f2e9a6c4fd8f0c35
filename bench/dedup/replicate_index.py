#!/usr/bin/env python3
"""Makes a large stored-fingerprint file from a small one, for vorn-text dedup
at scale without the text: copy r of every record gets the id suffix "#r" and
every lane xor-ed with one random constant of that copy. Lanes then agree
within a copy exactly as in the original and (almost surely) never across
copies, so the pairs found are the original's pairs times the copies.

IN is a binary file of version 2 (as vorn-text fingerprint writes it); OUT is
written in version 1, which dedup still reads. Usage: replicate_index.py IN
OUT COPIES [--seed N]
"""
import random
import struct
import sys

MAGIC = b"VORNSIG1"


def main():
    src, dst, copies = sys.argv[1], sys.argv[2], int(sys.argv[3])
    seed = int(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "--seed" else 8
    with open(src, "rb") as f:
        data = f.read()
    if data[:8] != b"VORNSIG2":
        sys.exit(f"{src}: not a binary fingerprint file")
    # Version 2 frames (mark, length, body, checksum) read; version 1 records
    # written, which need no checksums.
    records, pos = [], 8
    while pos < len(data):
        mark, length = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + length]
        pos += 8 + length + 4
        if mark != b"VREC":
            continue
        kind, id_len = body[0:1], struct.unpack_from("<I", body, 1)[0]
        ident = body[5:5 + id_len]
        (origin_len,) = struct.unpack_from("<I", body, 5 + id_len)
        counts = 5 + id_len + 4 + origin_len + 8
        head = kind + body[counts:counts + 16]
        lanes = struct.unpack_from("<128Q", body, counts + 16)
        records.append((ident, head, lanes))
    rng = random.Random(seed)
    with open(dst, "wb") as out:
        out.write(MAGIC)
        for r in range(copies):
            key = rng.getrandbits(64)
            suffix = b"#%d" % r
            for ident, head, lanes in records:
                out.write(struct.pack("<I", len(ident) + len(suffix)) + ident + suffix + head)
                out.write(struct.pack("<128Q", *(lane ^ key for lane in lanes)))


if __name__ == "__main__":
    main()
