"""A client of `vorn-text serve`: the persistent index over HTTP, shared by
many processes and machines, with the inputs and results of vorntext.Index.
Only the standard library: one persistent connection (http.client), opened
again when the server dropped it between requests."""

from __future__ import annotations

import http.client
import json
import urllib.parse
from typing import Any, Iterable, List, Optional

import numpy

from . import _vorntext
from ._columns import arrow_of, texts_of
from ._dedup import _NO_SKIPS, Match, Matched, Matches, _encode_ids, _skips


class ServiceError(Exception):
    """An error answer of the server: its HTTP status, its message, and the
    line of the request's body at fault (from 1; 0 when none is)."""

    def __init__(self, status: int, message: str, line: int = 0, ids: Optional[List[str]] = None) -> None:
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message
        self.line = line
        self.ids = ids or []
        """For remove(): the ids the index does not hold."""


class RequestError(ServiceError, ValueError):
    """A 4xx answer: the request was refused (a bad document, a body over the
    server's limits, no or a wrong token, ids not in the index)."""


class ServerError(ServiceError):
    """A 5xx answer: the server could not do it (503: overloaded or
    stopping, try again later; 500: the index could not be written)."""


_LANES = float(_vorntext.SIGNATURE_LANES)
# A connection the server closed between two requests shows as one of these.
_DROPPED = (http.client.RemoteDisconnected, http.client.BadStatusLine, ConnectionResetError, BrokenPipeError,
            ConnectionAbortedError)


def _texts(texts: Any, count: int) -> List[Any]:
    """The texts as Index takes them (an iterable of str or UTF-8 bytes, a
    pandas Series, or an Arrow column, whose nulls are None), one per id."""
    if isinstance(texts, (str, bytes)):
        raise TypeError("texts must be an iterable of texts, not one " + type(texts).__name__)
    if arrow_of(texts) is not None:
        out = _vorntext._arrow_texts(arrow_of(texts))
    elif hasattr(texts, "signatures") or (hasattr(texts, "ndim") and getattr(texts, "dtype", None) != object):
        raise TypeError("the server takes texts, not signatures")
    else:
        out = list(texts)
    if len(out) != count:
        raise ValueError(f"{count} ids for {len(out)} documents")
    return out


def _line(id_: str, text: Any, i: int) -> bytes:
    if text is None:
        text = ""
    elif isinstance(text, (bytes, bytearray, memoryview)):
        text = bytes(text).decode("utf-8", "surrogateescape")  # the server names a malformed one
    elif not isinstance(text, str):
        raise TypeError(f"texts[{i}] is {type(text).__name__}, not a str or bytes")
    record = {"id": id_, "text": text}
    try:
        return json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n"
    except UnicodeEncodeError:  # lone surrogates: as escapes, which the server reads back as bytes
        return json.dumps(record).encode("ascii") + b"\n"


def _left_out() -> Matches:
    """The Matches of a document left out (its id or text null)."""
    m = Matches()
    m.unlisted = 0
    m.replaced = False
    m.error = None  # type: ignore[attr-defined]
    return m


def _matches(record: dict) -> Matches:
    m = Matches(Match(x["id"], x["similarity"], x["stored"]) for x in record.get("matches", []))
    m.unlisted = record.get("unlisted", 0)
    m.replaced = bool(record.get("replaced", False))
    m.error = record.get("error")  # type: ignore[attr-defined]
    return m


class Client:
    """The index a `vorn-text serve` at url serves (http://HOST:PORT).

    query(), add(), remove() and stats() take what vorntext.Index takes (texts
    as str or bytes, lists or any iterable, or an Arrow column) and return
    what it returns. Each call is one request, done in one step by the
    server: add() is answered once its documents are durable. Unlike
    Index.add, an id already stored (or given twice) does not fail the call:
    its document is not added, and its Matches has `error` saying why (None
    for the documents added).

    token: the server's bearer token (--token-file), sent with each request.
    timeout: seconds to wait for the server on each request. Errors the
    server answers raise RequestError (4xx) or ServerError (5xx), with its
    status, message and the line at fault; one that cannot be reached raises
    OSError. The connection persists between calls; when the server dropped
    it while idle, the call opens it again and repeats the request once
    (an add repeated that already landed reports its ids as stored).
    """

    def __init__(self, url: str, token: Optional[str] = None, timeout: float = 60.0) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"url must be http://HOST:PORT or https://HOST:PORT, not {url!r}")
        if parts.path not in ("", "/") or parts.query:
            raise ValueError(f"url names the server only, not a path: {url!r}")
        self._url = url
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port
        self._timeout = timeout
        self._headers = {"Content-Type": "application/x-ndjson"}
        if token is not None:
            self._headers["Authorization"] = "Bearer " + token
        self._connection: Optional[http.client.HTTPConnection] = None

    def _connect(self) -> http.client.HTTPConnection:
        kind = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
        return kind(self._host, self._port, timeout=self._timeout)

    def _request(self, method: str, path: str, body: Optional[bytes] = None) -> bytes:
        for attempt in (1, 2):
            reused = self._connection is not None
            if self._connection is None:
                self._connection = self._connect()
            try:
                self._connection.request(method, path, body=body, headers=self._headers)
                response = self._connection.getresponse()
                data = response.read()
            except _DROPPED:
                self.close()
                if reused and attempt == 1:
                    continue
                raise
            except BaseException:
                self.close()
                raise
            if response.will_close:
                self.close()
            if response.status >= 400:
                raise self._error(response.status, data)
            return data
        raise AssertionError("unreachable")

    @staticmethod
    def _error(status: int, data: bytes) -> ServiceError:
        try:
            answer = json.loads(data)
            message, line, ids = answer["error"], answer.get("line", 0), answer.get("ids")
        except (ValueError, KeyError, TypeError):
            message, line, ids = data.decode("utf-8", "replace").strip() or http.client.responses.get(status, ""), 0, None
        kind = RequestError if status < 500 else ServerError
        return kind(status, message, line, ids)

    def _documents(self, path: str, ids: Iterable[str], texts: Any) -> Matched:
        encoded, null_ids = _encode_ids(ids)
        arrow = arrow_of(texts) is not None
        source, missing = texts_of(texts) if not arrow else (texts, None)
        text_list = _texts(source, len(encoded))
        # As Index: a document whose id or text is null is left out, its index in `skipped`.
        nulls = [i for i, t in enumerate(text_list) if t is None] if arrow else []
        skipped = _skips(null_ids, missing, numpy.asarray(nulls, numpy.int64) if nulls else None)
        taken = numpy.ones(len(encoded), bool)
        taken[skipped] = False
        body = b"".join(_line(encoded[i].decode("utf-8", "surrogateescape"), text_list[i], i)
                        for i in numpy.flatnonzero(taken).tolist())
        result = Matched()
        if body:
            lines = iter(self._request("POST", path, body).splitlines())
            result.extend(_matches(json.loads(next(lines))) if t else _left_out() for t in taken.tolist())
        else:
            result.extend(_left_out() for _ in encoded)
        if len(skipped):
            result.skipped = skipped
        return result

    def query(self, ids: Iterable[str], texts: Any) -> Matched:
        """For each document in order, the stored documents (and earlier ones
        of this call) it near-duplicates; adds nothing."""
        return self._documents("/v1/query", ids, texts)

    def add(self, ids: Iterable[str], texts: Any, *, replace: bool = False) -> Matched:
        """Adds the documents in one step and returns what query() would have;
        returns once they are durable. With replace=True a document whose id
        the index holds replaces the stored one in the same step (its Matches'
        `replaced` says so), as Index.add(replace=True) does."""
        return self._documents("/v1/add?replace=1" if replace else "/v1/add", ids, texts)

    def remove(self, ids: Iterable[str]) -> numpy.ndarray:
        """Removes the documents with these ids in one step; when any is not in
        the index, raises RequestError (404) naming them in `ids`, and removes
        nothing. Returns the indices of the ids skipped because they were null
        (an Arrow null, a pandas NA), as Index.remove() does."""
        encoded, null_ids = _encode_ids(ids)
        null = set() if null_ids is None else set(null_ids.tolist())
        names = [e.decode("utf-8", "surrogateescape") for i, e in enumerate(encoded) if i not in null]
        if names:
            self._request("POST", "/v1/remove", b"".join(json.dumps(n).encode("ascii") + b"\n" for n in names))
        return _NO_SKIPS if null_ids is None else null_ids

    def stats(self) -> dict:
        """What the index holds, as vorntext.Index.stats() and `vorn-text index
        stats` say it, as of the server's latest commit."""
        return json.loads(self._request("GET", "/v1/stats"))

    def __len__(self) -> int:
        return int(self.stats()["documents"])

    def close(self) -> None:
        """Closes the connection (the next call opens another)."""
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"vorntext.Client({self._url!r})"
