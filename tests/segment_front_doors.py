#!/usr/bin/python3
"""The segmented fingerprint is the same from every front door: random
texts mixing the scripts written without spaces with spaced ones, marks,
joiners, emoji and white space are fingerprinted with segmentation by
vorn-text (--segment, through the engine), by C++ (vorn::text::segment and
the library, segment_fingerprints), by Python (segment=True on fingerprint
and signatures) and by Java (VornText.segment, then fingerprint), and every
word count, shingle count and lane must agree. The texts also differ from
their unsegmented fingerprints where they hold such scripts, so that a front
door that ignored the option would fail.

Usage: segment_front_doors.py VORN_TEXT CPP_PROGRAM PYTHON_PATH JAVA_COMMAND...
where JAVA_COMMAND runs hash.vorn.text.VornTextTest (the mode and file are
appended)."""

import json
import os
import random
import struct
import subprocess
import sys
import tempfile

# Code points of every kind segment treats apart: Han, kana with their
# marks, Thai and Khmer with their vowels and coeng, Myanmar, Tibetan,
# Javanese, Hangul (spaced), Latin with combining marks, digits and
# punctuation, joiners and variation selectors, emoji with modifiers, and
# white space of several kinds.
POOL = [0x4E00, 0x5B57, 0x6587, 0x3042, 0x304B, 0x3099, 0x30AB, 0x30FC, 0x3001, 0x3002, 0x3000, 0x0E01, 0x0E31,
        0x0E33, 0x0E40, 0x1780, 0x17D2, 0x1798, 0x17B6, 0x1019, 0x103C, 0x1039, 0x0F40, 0x0F92, 0x0F0B, 0xA98F,
        0xA9C0, 0xAC00, 0x1100, 0x0061, 0x0062, 0x0045, 0x0031, 0x002E, 0x002C, 0x0301, 0x00E9, 0x0065, 0x0414,
        0x0627, 0x0915, 0x094D, 0x200B, 0x200C, 0x200D, 0x2060, 0xFE0F, 0xE0100, 0x1F468, 0x1F3FD, 0x201C,
        0x0020, 0x0020, 0x0020, 0x000A, 0x00A0, 0x3000, 0x20000, 0x2A6DF]
WORDS = ["near", "duplicate", "texts", "人人生而自由", "การตรวจหาข้อความ", "コーヒーを飲む", "ខ្មែរ", "漢👨\u200D👩\u200D👧字"]


def texts(n):
    r = random.Random(29)
    out = []
    for i in range(n):
        parts = []
        for _ in range(r.randrange(1, 60)):
            if r.random() < 0.3:
                parts.append(r.choice(WORDS) + r.choice(["", " ", "\n"]))
            else:
                parts.append("".join(chr(r.choice(POOL)) for _ in range(r.randrange(1, 40))))
        out.append("".join(parts))
    out += ["", " ", "\u0301漢", "漢\u200D", "spaced text stays as it is\n"]
    return out


def rows(lines):
    return [tuple(line.split()) for line in lines.strip("\n").split("\n")]


def main():
    vorn_text, cpp, python_path, java = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    sys.path.insert(0, python_path)
    import vorntext

    docs = texts(300)
    with tempfile.TemporaryDirectory() as tmp:
        jsonl, framed = os.path.join(tmp, "texts.jsonl"), os.path.join(tmp, "texts.bin")
        with open(jsonl, "w", encoding="utf-8") as f:
            for i, t in enumerate(docs):
                f.write(json.dumps({"id": str(i), "text": t}, ensure_ascii=False) + "\n")
        with open(framed, "wb") as f:
            for t in docs:
                b = t.encode("utf-8")
                f.write(struct.pack(">I", len(b)) + b)
        cli = []
        for line in subprocess.run([vorn_text, "fingerprint", "--segment", "--jsonl", jsonl], check=True,
                                   capture_output=True, text=True).stdout.splitlines():
            r = json.loads(line)
            assert r["segment"] == vorntext.SEGMENT_VERSION and "signature" not in r, line[:200]
            cli.append((str(r["words"]), str(r["shingles"]), *r["segmented_signature"]))
        with open(framed, "rb") as f:
            from_cpp = rows(subprocess.run([cpp], stdin=f, check=True, capture_output=True, text=True).stdout)
        from_java = rows(subprocess.run(java + ["segmented-fingerprints", framed], check=True, capture_output=True,
                                        text=True).stdout)

    sigs = vorntext.signatures(docs, segment=True)
    assert sigs.segment == vorntext.SEGMENT_VERSION
    from_signatures = [(str(w), str(s), *(f"{int(x):016x}" for x in lanes))
                       for lanes, w, s in zip(sigs.signatures, sigs.words, sigs.shingles)]
    from_fingerprint = []
    for t in docs:
        fp = vorntext.fingerprint(t, segment=True)
        from_fingerprint.append((str(fp.words), str(fp.shingles), *(f"{int(x):016x}" for x in fp.signature)))

    doors = {"C++": from_cpp, "Python signatures": from_signatures, "Python fingerprint": from_fingerprint,
             "Java": from_java}
    failed = 0
    for name, got in doors.items():
        if len(got) != len(cli):
            print(f"FAILED {name}: {len(got)} fingerprints for {len(cli)} texts")
            failed += 1
            continue
        differ = [i for i in range(len(cli)) if got[i] != cli[i]]
        if differ:
            print(f"FAILED {name} differs from vorn-text on {len(differ)} texts, the first {differ[0]}: "
                  f"{docs[differ[0]][:80]!r}")
            failed += 1
    plain = vorntext.signatures(docs)
    changed = sum(1 for a, b in zip(plain.signatures, sigs.signatures) if (a != b).any())
    if changed < len(docs) // 2:
        print(f"FAILED only {changed} of {len(docs)} texts fingerprint otherwise when segmented")
        failed += 1
    passed = len(doors) + 1 - failed
    print(f"segment front doors ({len(docs)} texts, {changed} changed by segmenting): {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
