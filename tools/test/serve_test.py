#!/usr/bin/python3
"""vorn-text serve end to end, over real sockets on the loopback: every route
and its errors, answers equal to `vorn-text index query` and `index stats` on
the same directory, the writer lock held against the command line, the
token; then faults: clients that send slowly, disconnect, send too much or
malformed text while a normal client is served; SIGKILL during concurrent
adds (every acknowledged batch stored, every batch whole or absent); SIGTERM
under load (no acknowledged add lost, exit status 0).

Usage: serve_test.py VORN_TEXT [--faults]   (the faults take about a minute)
"""

import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOOL = sys.argv[1]
FAULTS = "--faults" in sys.argv[2:]
WORDS = [f"w{i}" for i in range(5000)]


def text(rng, n=60):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def jsonl(docs):
    return "".join(json.dumps({"id": i, "text": t}) + "\n" for i, t in docs).encode()


class Server:
    """vorn-text serve DIR on a free loopback port, until stop() or kill()."""

    def __init__(self, directory, *args, port=0, create=True):
        command = [TOOL, "serve", directory, "--listen", f"127.0.0.1:{port}", *args]
        if create:
            command.append("--create")
        self.process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        if not line.startswith("listening on http://127.0.0.1:"):
            self.process.wait(10)
            raise AssertionError(f"serve did not start: {line}{self.process.stderr.read()}")
        self.port = int(line.rsplit(":", 1)[1])

    def connect(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, connection=None):
        c = connection or self.connect()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if connection is None:
            c.close()
        return r.status, data, r

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        status = self.process.wait(60)
        rest = self.process.stderr.read()
        return status, rest


def records(data):
    return [json.loads(line) for line in data.splitlines()]


def cli(*args, stdin=None):
    r = subprocess.run([TOOL, *args], input=stdin, capture_output=True)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


# --- the routes ------------------------------------------------------------------


def test_routes_and_errors(tmp):
    s = Server(f"{tmp}/ix", "--max-body", "64K", "--max-document", "4K", "--max-documents", "5", "--memory", "100K")
    try:
        rng = random.Random(1)
        good = jsonl([("a", text(rng)), ("b", text(rng))])
        cases = [
            # method, path, body, headers, status, in the error, line
            ("GET", "/nope", None, {}, 404, "no such route", 0),
            ("POST", "/v1/stats", b"", {}, 405, "takes GET", 0),
            ("GET", "/v1/query", None, {}, 405, "takes POST", 0),
            ("POST", "/v1/query", b'{"id":"a","text":"x"}\n{"id":"b",\n', {}, 400, "body line 2: invalid JSON", 2),
            ("POST", "/v1/add", b'\n\n{"id":"a","text":"ok \xff"}\n', {}, 400, "not well-formed UTF-8", 3),
            ("POST", "/v1/query", b'{"text":"no id"}\n', {}, 400, 'no "id" member', 1),
            ("POST", "/v1/query", b'{"id":"a"}\n', {}, 400, 'no "text" field', 1),
            ("POST", "/v1/query", b'["not","an","object"]\n', {}, 400, "not a JSON object", 1),
            ("POST", "/v1/query", jsonl([("big", "x " * 3000)]), {}, 400, "a document larger than 4 KiB", 1),
            ("POST", "/v1/query", jsonl([(str(i), "x") for i in range(6)]), {}, 413, "more than 5 documents", 0),
            ("POST", "/v1/query", b"x" * 70000, {}, 413, "a body larger than 64 KiB", 0),
            ("POST", "/v1/query", b" \n\n", {}, 400, "no documents", 0),
            ("POST", "/v1/remove", b'"a"\n42\n', {}, 400, "body line 2: not a JSON string", 2),
            ("POST", "/v1/query?replace=1", good, {}, 400, "unknown parameter: replace", 0),
            ("POST", "/v1/add?replace=yes", good, {}, 400, "replace takes 1 or 0, not yes", 0),
            ("POST", "/v1/add?force=1", good, {}, 400, "unknown parameter: force", 0),
        ]
        for method, path, body, headers, status, message, line in cases:
            got, data, r = s.request(method, path, body, headers)
            answer = json.loads(data)
            assert got == status and message in answer["error"] and answer.get("line", 0) == line, (path, body, got,
                                                                                                     answer)
            assert r.getheader("Content-Type") == "application/json"
            if status == 405:
                assert r.getheader("Allow") in ("GET", "POST")
        # Headers over --max-header: the HTTP library's own answer.
        assert s.request("GET", "/v1/stats", headers={"X-Padding": "p" * 40000})[0] == 431
        # A body over the limit without a length, in chunks: read to its end, then refused.
        c = s.connect()
        c.putrequest("POST", "/v1/query")
        c.putheader("Transfer-Encoding", "chunked")
        c.endheaders()
        for _ in range(40):
            c.send(b"800\r\n" + b"y" * 0x800 + b"\r\n")
        c.send(b"0\r\n\r\n")
        r = c.getresponse()
        assert r.status == 413 and "larger than 64 KiB" in json.loads(r.read())["error"]
        c.close()

        # Bodies past --memory: the second while the first is still coming.
        first = socket.create_connection(("127.0.0.1", s.port))
        first.sendall(b"POST /v1/query HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{")
        time.sleep(0.2)
        padded = good + b"\n" * 50000
        status, data, _ = s.request("POST", "/v1/query", padded)
        assert status == 503 and "memory for request bodies" in json.loads(data)["error"], data
        first.close()
        time.sleep(0.2)
        assert s.request("POST", "/v1/query", padded)[0] == 200

        # Adds, repeated ids, removal.
        status, data, r = s.request("POST", "/v1/add", good)
        assert status == 200 and r.getheader("Content-Type") == "application/x-ndjson"
        assert records(data) == [{"id": "a", "matches": []}, {"id": "b", "matches": []}]
        again = jsonl([("a", text(rng)), ("c", "the same words here and there"), ("c", "other")])
        assert records(s.request("POST", "/v1/add", again)[1]) == [
            {"id": "a", "error": "id already in the index"}, {"id": "c", "matches": []},
            {"id": "c", "error": "id seen before in this request"}]
        status, data, _ = s.request("POST", "/v1/remove", b'"c"\n"zz"\n')
        assert status == 404 and json.loads(data)["ids"] == ["zz"] and "nothing removed" in json.loads(data)["error"]
        status, data, _ = s.request("POST", "/v1/remove", b'"c"\n')
        assert status == 200 and json.loads(data) == {"removed": 1, "documents": 2}
        assert s.request("GET", "/healthz")[:2] == (200, b'{"status":"ok"}\n')
        status, data, r = s.request("GET", "/metrics")
        assert status == 200 and r.getheader("Content-Type").startswith("text/plain; version=0.0.4")
        metrics = data.decode()
        for needed in ('vorn_text_requests_total{route="add",status="200"} 2',
                       'vorn_text_requests_total{route="query",status="400"}', "vorn_text_documents 2",
                       "# TYPE vorn_text_request_duration_seconds histogram", "vorn_text_batch_documents_count 2",
                       'vorn_text_request_duration_seconds_bucket{route="add",le="+Inf"} ',
                       "# TYPE vorn_text_commit_duration_seconds histogram"):
            assert needed in metrics, needed
        # Keep-alive: many requests on one connection.
        c = s.connect()
        for _ in range(20):
            assert s.request("GET", "/v1/stats", connection=c)[0] == 200
        c.close()
    finally:
        assert s.stop()[0] == 0


def test_same_answers_as_the_command_line(tmp):
    """Adds from several clients at once, then the server's answers to a
    query, its stats, and the command line's on the same directory; the
    command line cannot add meanwhile."""
    rng = random.Random(2)
    base = [(f"doc-{i}", text(rng)) for i in range(300)]
    # Near-duplicates of stored ones, and of each other.
    near = [(f"near-{i}", base[i * 7][1] + " " + text(rng, 6)) for i in range(40)]
    s = Server(f"{tmp}/ix")
    try:
        def add(part):
            for k in range(0, len(part), 10):
                status, data, _ = s.request("POST", "/v1/add", jsonl(part[k:k + 10]))
                assert status == 200, data
        threads = [threading.Thread(target=add, args=(base[t::6],)) for t in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        query = near + [("fresh", text(rng))]
        path = f"{tmp}/query.jsonl"
        with open(path, "wb") as f:
            f.write(jsonl(query))
        status, data, _ = s.request("POST", "/v1/query", jsonl(query))
        served = [r for r in records(data) if r["matches"]]
        assert status == 200 and len(records(data)) == len(query) and len(served) >= 35
        code, out, err = cli("index", "query", f"{tmp}/ix", "--jsonl", path)
        assert code == 0, err
        assert served == records(out.encode())
        code, out, _ = cli("index", "stats", f"{tmp}/ix")
        assert code == 0 and json.loads(out) == json.loads(s.request("GET", "/v1/stats")[1])
        assert json.loads(out)["documents"] == 300
        code, _, err = cli("index", "add", f"{tmp}/ix", "--jsonl", path)
        assert code == 2 and "another process is writing to this index" in err, err
        # ?replace=1: a new version of a stored page takes its place in the same commit.
        fresh = text(rng)
        status, data, _ = s.request("POST", "/v1/add?replace=1", jsonl([("doc-3", fresh)]))
        assert status == 200 and records(data) == [{"id": "doc-3", "replaced": True, "matches": []}], data
        status, data, _ = s.request("POST", "/v1/add", jsonl([("doc-3", fresh)]))
        assert records(data)[0]["error"] == "id already in the index"
        status, data, _ = s.request("POST", "/v1/query", jsonl([("again", fresh), ("old", base[3][1])]))
        found = records(data)
        assert [m["id"] for m in found[0]["matches"]] == ["doc-3"] and found[1]["matches"] == [], found
        assert json.loads(s.request("GET", "/v1/stats")[1])["documents"] == 300
        # Another server on the same directory is refused the same way.
        other = subprocess.run([TOOL, "serve", f"{tmp}/ix", "--listen", "127.0.0.1:0"], capture_output=True,
                               text=True, timeout=30)
        assert other.returncode == 2 and "another process is writing" in other.stderr, other.stderr
    finally:
        assert s.stop()[0] == 0


def test_a_segmented_index(tmp):
    """An index made with --segment: the server segments the bodies' texts
    as the index's own add and query do, and --create with other settings
    is refused."""
    rng = random.Random(3)
    han = [chr(c) for c in range(0x4E00, 0x4E00 + 400)]
    doc = lambda n: "".join(rng.choice(han) for _ in range(n))  # noqa: E731
    base = [(f"zh-{i}", doc(300)) for i in range(20)]
    near = [(f"near-{i}", t[:290] + doc(10)) for i, (_, t) in enumerate(base[:5])]
    s = Server(f"{tmp}/ix", "--segment")
    try:
        status, data, _ = s.request("POST", "/v1/add", jsonl(base))
        assert status == 200, data
        path = f"{tmp}/query.jsonl"
        with open(path, "wb") as f:
            f.write(jsonl(near))
        status, data, _ = s.request("POST", "/v1/query", jsonl(near))
        served = [r for r in records(data) if r["matches"]]
        assert status == 200 and len(served) == len(near), data  # unsegmented, none would match
        code, out, err = cli("index", "query", f"{tmp}/ix", "--jsonl", path)
        assert code == 0 and served == records(out.encode()), err
        assert json.loads(s.request("GET", "/v1/stats")[1])["segment"] == 1
    finally:
        assert s.stop()[0] == 0
    other = subprocess.run([TOOL, "serve", f"{tmp}/ix", "--listen", "127.0.0.1:0", "--create", "--threshold", "0.65"],
                           capture_output=True, text=True, timeout=30)
    assert other.returncode == 2 and "segmented texts" in other.stderr, other.stderr


def test_queries_together_answer_as_alone(tmp):
    """Queries from many clients at once are matched together: each gets the
    answer it gets alone, whatever the others sent: near-duplicates of each
    other, the same text, or a document with more matches than are listed."""
    rng = random.Random(6)
    stored = [(f"s{i}", text(rng)) for i in range(100)]
    flood = text(rng)
    stored += [(f"flood-{i}", flood + " " + text(rng, 3)) for i in range(12)]
    s = Server(f"{tmp}/ix", "--max-matches", "4", "--threads", "3")
    try:
        assert s.request("POST", "/v1/add", jsonl(stored))[0] == 200
        shared = [text(rng) for _ in range(10)]  # sent by several clients
        kinds = [lambda: stored[rng.randrange(100)][1] + " " + text(rng, 4), lambda: rng.choice(shared),
                 lambda: rng.choice(shared) + " " + text(rng, 3), lambda: flood, lambda: flood + " " + text(rng, 2),
                 lambda: text(rng)]
        bodies = []
        for n in range(240):
            docs = [(f"q{n}-{k}", rng.choice(kinds)()) for k in range(rng.choice((1, 1, 1, 2, 3)))]
            bodies.append(jsonl(docs))
        c = s.connect()
        alone = [s.request("POST", "/v1/query", b, connection=c)[1] for b in bodies]
        together = [None] * len(bodies)

        def client(t):
            conn = s.connect()
            for i in range(t, len(bodies), 12):
                status, together[i], _ = s.request("POST", "/v1/query", bodies[i], connection=conn)
                assert status == 200
        threads = [threading.Thread(target=client, args=(t,)) for t in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert together == alone
        answers = [r for a in alone for r in records(a)]
        assert any(r.get("unlisted") for r in answers) and any(r["matches"] for r in answers)
        assert any(not m["stored"] for r in answers for m in r["matches"])  # within a request
    finally:
        assert s.stop()[0] == 0


def test_token(tmp):
    token = f"{tmp}/token"
    with open(token, "w") as f:
        f.write("s3cret-Token_42\n")
    os.chmod(token, 0o644)
    assert cli("index", "create", f"{tmp}/made")[0] == 0
    for args, message in (
            ([f"{tmp}/ix", "--create", "--token-file", token], "chmod 600"),
            ([f"{tmp}/ix", "--create", "--listen", "0.0.0.0:0"], "not a loopback address: --token-file is needed"),
            ([f"{tmp}/ix"], "cannot open"),
            ([f"{tmp}/ix", "--threshold", "0.9"], "go with --create"),
            ([f"{tmp}/made", "--create", "--threshold", "0.9"], "already an index of other settings"),
            ([f"{tmp}/ix", "--listen", "127.0.0.1"], "--listen takes HOST:PORT"),
            ([f"{tmp}/ix", "--max-body", "1G"], "--max-body is at most --memory")):
        code, _, err = cli("serve", *args, "--listen", "127.0.0.1:0") if "--listen" not in args else cli("serve", *args)
        assert code == 2 and message in err, (args, err)
    assert not os.path.exists(f"{tmp}/ix")
    os.chmod(token, 0o600)
    s = Server(f"{tmp}/ix", "--token-file", token)
    try:
        for headers, message in (({}, "needs a bearer token"),
                                 ({"Authorization": "Bearer s3cret-Token_4"}, "not this server's"),
                                 ({"Authorization": "Bearer s3cret-Token_42x"}, "not this server's"),
                                 ({"Authorization": "Basic s3cret-Token_42"}, "not this server's")):
            for method, path in (("GET", "/v1/stats"), ("POST", "/v1/add"), ("GET", "/metrics")):
                status, data, r = s.request(method, path, b"" if method == "POST" else None, headers)
                assert status == 401 and message in json.loads(data)["error"], (headers, data)
                assert r.getheader("WWW-Authenticate").startswith("Bearer")
        ok = {"Authorization": "bearer s3cret-Token_42"}
        assert s.request("GET", "/v1/stats", headers=ok)[0] == 200
        assert s.request("GET", "/healthz")[0] == 200  # for load balancers, without the token
        assert "s3cret" not in s.request("GET", "/metrics", headers=ok)[1].decode()
    finally:
        status, rest = s.stop()
        assert status == 0 and "s3cret" not in rest


# --- faults ----------------------------------------------------------------------


def test_hostile_clients_hold_up_nobody(tmp):
    """While clients send a byte a second, hang up mid-body, send too much
    or malformed text, a normal client's queries and adds are answered."""
    s = Server(f"{tmp}/ix", "--read-timeout", "3", "--max-body", "1M", "--threads", "2")
    rng = random.Random(3)
    outcomes = {}

    def slow():
        c = socket.create_connection(("127.0.0.1", s.port))
        c.sendall(b"POST /v1/query HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
        try:
            for _ in range(8):
                c.sendall(b" ")
                time.sleep(1)
            outcomes["slow"] = c.recv(100)
        except (BrokenPipeError, ConnectionResetError):
            outcomes["slow"] = b""
        c.close()

    def hang_up():
        for _ in range(20):
            c = socket.create_connection(("127.0.0.1", s.port))
            c.sendall(b"POST /v1/add HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + jsonl([("x", "y")]))
            c.close()

    def too_much():
        statuses = []
        for _ in range(5):
            # Refused from its headers: the answer comes while the body is still being sent.
            c = socket.create_connection(("127.0.0.1", s.port))
            c.sendall(b"POST /v1/add HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (2 << 20))
            try:
                c.sendall(b"z" * (2 << 20))
            except (BrokenPipeError, ConnectionResetError):
                pass
            statuses.append(int(c.recv(100).split()[1]))
            c.close()
            statuses.append(s.request("POST", "/v1/add", b'{"id":"bad","text":"\xc3\x28"}\n')[0])
        outcomes["too_much"] = statuses

    hostile = [threading.Thread(target=f) for f in (slow, slow, hang_up, too_much)]
    for t in hostile:
        t.start()
    time.sleep(0.5)
    served = 0
    c = s.connect(timeout=5)
    while hostile[0].is_alive():
        status, data, _ = s.request("POST", "/v1/add", jsonl([(f"normal-{served}", text(rng))]), connection=c)
        assert status == 200, data
        assert s.request("POST", "/v1/query", jsonl([("q", text(rng))]), connection=c)[0] == 200
        served += 1
    for t in hostile:
        t.join()
    try:
        # A body that did not arrive within --read-timeout: cut off, no answer.
        assert outcomes["slow"] == b"", outcomes
        assert outcomes["too_much"] == [413, 400] * 5, outcomes
        assert served >= 20, served  # answered all along, not once the slow ones were gone
        assert json.loads(s.request("GET", "/v1/stats")[1])["documents"] == served
    finally:
        assert s.stop()[0] == 0


def present(server, docs):
    """Which of `docs` the index holds: a stored document's own text matches
    it exactly, and the texts are all different."""
    found = set()
    for k in range(0, len(docs), 1000):
        part = docs[k:k + 1000]
        status, data, _ = server.request("POST", "/v1/query", jsonl(part))
        assert status == 200, data
        for (i, _), r in zip(part, records(data)):
            if any(m["id"] == i and m["similarity"] == 1 and m["stored"] for m in r["matches"]):
                found.add(i)
    return found


def load(server, batches, acknowledged, errors):
    """Adds batches until the server goes; records those acknowledged."""
    c = server.connect(timeout=30)
    for name, docs in batches:
        try:
            status, data, _ = server.request("POST", "/v1/add", jsonl(docs), connection=c)
        except (OSError, http.client.HTTPException):
            break
        if status == 200:
            assert all("error" not in r for r in records(data)), data
            acknowledged.add(name)
        elif status != 503:
            errors.append((status, data))
            break


def plan_load(clients, per_client, size, seed):
    """Each client's batches of documents, and all the documents."""
    rng = random.Random(seed)
    plan = [[(f"c{c}-b{b}", [(f"c{c}-b{b}-{j}", text(rng, 30)) for j in range(size)]) for b in range(per_client)]
            for c in range(clients)]
    return plan, [d for batches in plan for _, docs in batches for d in docs]


def under_load(directory, plan, seconds, end):
    """Serves `directory` to a client per batch list of `plan` for `seconds`,
    then ends the server with `end`; the batches acknowledged."""
    s = Server(directory)
    acknowledged, errors = set(), []
    threads = [threading.Thread(target=load, args=(s, batches, acknowledged, errors)) for batches in plan]
    for t in threads:
        t.start()
    time.sleep(seconds)
    end(s)
    for t in threads:
        t.join()
    assert not errors, errors
    assert 0 < len(acknowledged) < sum(len(b) for b in plan), "the load ended before the server"
    return acknowledged


def check_whole(directory, plan, all_docs, acknowledged):
    """On the server restarted: every batch whole or absent, every
    acknowledged one there, and the counts agree."""
    s = Server(directory, create=False)
    try:
        stored = present(s, all_docs)
        for batches in plan:
            for name, docs in batches:
                ids = {i for i, _ in docs}
                held = ids & stored
                assert not held or held == ids, f"batch {name} half there: {len(held)} of {len(ids)}"
                assert name not in acknowledged or held == ids, f"acknowledged batch {name} lost"
        assert json.loads(s.request("GET", "/v1/stats")[1])["documents"] == len(stored)
    finally:
        assert s.stop()[0] == 0


def killed(s):
    s.process.kill()
    s.process.wait()


def stopped(s):
    status, rest = s.stop()
    assert status == 0, (status, rest)


def test_kill_during_adds(tmp):
    plan, all_docs = plan_load(8, 200, 25, seed=4)
    for round_ in range(2):
        acknowledged = under_load(f"{tmp}/ix{round_}", plan, 0.5 + round_ * 0.7, killed)
        check_whole(f"{tmp}/ix{round_}", plan, all_docs, acknowledged)


def test_sigterm_under_load(tmp):
    plan, all_docs = plan_load(8, 200, 20, seed=5)
    acknowledged = under_load(f"{tmp}/ix", plan, 1, stopped)
    check_whole(f"{tmp}/ix", plan, all_docs, acknowledged)


def main():
    tests = [test_routes_and_errors, test_same_answers_as_the_command_line, test_a_segmented_index,
             test_queries_together_answer_as_alone, test_token]
    if FAULTS:
        tests = [test_hostile_clients_hold_up_nobody, test_kill_during_adds, test_sigterm_under_load]
    passed = failed = 0
    for test in tests:
        with tempfile.TemporaryDirectory() as tmp:
            start = time.monotonic()
            try:
                test(tmp)
                passed += 1
                print(f"ok {test.__name__} ({time.monotonic() - start:.1f} s)")
            except Exception as e:  # report every test, then fail
                failed += 1
                print(f"FAILED {test.__name__}: {type(e).__name__}: {e}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
