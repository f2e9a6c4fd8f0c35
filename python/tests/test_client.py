"""vorntext.Client against a live `vorn-text serve`: the answers of
vorntext.Index on the same directory, the inputs Index takes (Arrow columns
among them), the server's errors as exceptions, and a connection opened
again after the server restarts."""

import random
import subprocess

import pytest

import vorntext
from arrow_c import StreamExport

WORDS = [f"w{i}" for i in range(3000)]


def text(rng, n=40):
    return " ".join(rng.choice(WORDS) for _ in range(n))


class Served:
    def __init__(self, cli, path, *args, port=0):
        self.process = subprocess.Popen([str(cli), "serve", str(path), "--create", "--listen", f"127.0.0.1:{port}",
                                         *args], stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        assert line.startswith("listening on http://"), line + self.process.stderr.read()
        self.url = line.split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1])

    def stop(self):
        self.process.terminate()
        assert self.process.wait(60) == 0


@pytest.fixture
def served(cli, tmp_path):
    s = Served(cli, tmp_path / "ix", "--max-documents", "50")
    yield s
    s.stop()


def test_answers_as_index(served, tmp_path):
    rng = random.Random(1)
    texts = [text(rng) for _ in range(60)]
    ids = [f"doc-{i}" for i in range(60)]
    with vorntext.Client(served.url) as client:
        first = client.add(ids[:30], texts[:30])
        assert [len(m) for m in first] == [0] * 30 and all(m.error is None for m in first)
        # Generators, bytes, an Arrow column with a null: what Index takes.
        client.add((i for i in ids[30:45]), [t.encode() for t in texts[30:45]])
        last = client.add(ids[45:], StreamExport("u", texts[45:59] + [None]))
        assert last.skipped.tolist() == [14]  # the null text's document, left out as Index leaves it
        near = [t + " " + text(rng, 4) for t in texts[::5]]
        local = vorntext.Index(tmp_path / "ix").query([f"q{i}" for i in range(len(near))], near)  # a reader
        remote = client.query([f"q{i}" for i in range(len(near))], near)
        assert remote == local and all(len(m) >= 1 for m in remote)
        assert [(m.unlisted, m.error) for m in remote] == [(0, None)] * len(near)
        stats, own = client.stats(), vorntext.Index(tmp_path / "ix").stats()
        assert {k: stats[k] for k in own} == own and stats["lanes"] == 128 and len(client) == 59
        again = client.add(["doc-0", "new", "new"], ["a b c", "d e f", "g h i"])
        assert [m.error for m in again] == ["id already in the index", None, "id seen before in this request"]
        renewed = client.add(["doc-2"], [text(rng)], replace=True)
        assert renewed[0].replaced and renewed[0].error is None and not first[0].replaced
        client.remove(["doc-1", "new"])
        with pytest.raises(vorntext.RequestError) as e:
            client.remove(["doc-1", "nope"])
        assert e.value.status == 404 and e.value.ids == ["doc-1", "nope"] and isinstance(e.value, ValueError)
        assert len(client) == 58


def test_errors(served):
    client = vorntext.Client(served.url)
    with pytest.raises(vorntext.RequestError) as e:
        client.query(["a", "b"], ["fine", b"not \xff UTF-8"])
    assert e.value.status == 400 and e.value.line == 2 and "not well-formed UTF-8" in e.value.message
    with pytest.raises(vorntext.RequestError, match="more than 50 documents") as e:
        client.add([str(i) for i in range(51)], ["x"] * 51)
    assert e.value.status == 413
    with pytest.raises(ValueError, match="2 ids for 1 documents"):
        client.query(["a", "b"], ["x"])
    with pytest.raises(TypeError, match="not signatures"):
        client.query(["a"], vorntext.signatures(["x"]))
    with pytest.raises(TypeError, match="ids must be an iterable of str"):
        client.query("a", ["x"])
    with pytest.raises(ValueError, match="names the server only"):
        vorntext.Client(served.url + "/v1")


def test_token(cli, tmp_path):
    token = tmp_path / "token"
    token.write_text("t0ken\n")
    token.chmod(0o600)
    s = Served(cli, tmp_path / "ix", "--token-file", str(token))
    try:
        with pytest.raises(vorntext.RequestError) as e:
            vorntext.Client(s.url).stats()
        assert e.value.status == 401
        with pytest.raises(vorntext.RequestError, match="not this server's"):
            vorntext.Client(s.url, token="wrong").stats()
        assert vorntext.Client(s.url, token="t0ken").stats()["documents"] == 0
    finally:
        s.stop()


def test_reconnects_after_a_restart(cli, tmp_path):
    s = Served(cli, tmp_path / "ix")
    client = vorntext.Client(s.url)
    client.add(["a"], ["one two three four"])
    s.stop()
    with pytest.raises(OSError):
        client.stats()
    s = Served(cli, tmp_path / "ix", port=s.port)
    try:
        assert client.stats()["documents"] == 1  # a new connection
        s.stop()
        s = Served(cli, tmp_path / "ix", port=s.port)
        # The kept connection was dropped by the old server: opened again, the request repeated.
        assert client.query(["b"], ["one two three four"])[0] == [vorntext.Match("a", 1.0, True)]
    finally:
        client.close()
        s.stop()
