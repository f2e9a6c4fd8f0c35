#!/usr/bin/env python3
"""Makes a large stored-fingerprint file from a small one, for vorn-text dedup
at scale without the text: copy r of every record gets the id suffix "#r" and
every lane xor-ed with one random constant of that copy. Lanes then agree
within a copy exactly as in the original and (almost surely) never across
copies, so the pairs found are the original's pairs times the copies.

Usage: replicate_index.py IN OUT COPIES [--seed N]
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
    if data[:8] != MAGIC:
        sys.exit(f"{src}: not a binary fingerprint file")
    records, pos = [], 8
    while pos < len(data):
        (id_len,) = struct.unpack_from("<I", data, pos)
        ident = data[pos + 4:pos + 4 + id_len]
        head = data[pos + 4 + id_len:pos + 4 + id_len + 17]
        lanes = struct.unpack_from("<128Q", data, pos + 4 + id_len + 17)
        records.append((ident, head, lanes))
        pos += 4 + id_len + 17 + 1024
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
