"""A fake Hugging Face Hub on 127.0.0.1: the resolve route with byte ranges, same-origin and
cross-origin redirects (large files go to a second "content" server on another port), 404s,
private repositories that need the bearer token, transfers that break half-way, slow transfers
that trickle in, a repository whose requests are never answered, and files whose answers
ignore the range and run far past the size the hub names.

In a test: `hub = FakeHub(); hub.add("org/repo", "config.json", b"{}"); hub.start()`, then point
HF_ENDPOINT at `hub.url`. Every request lands in `hub.requests` as a dict with "server" ("hub"
or "content"), "path", "range" and "auth" (the Authorization header or None). A slow transfer
is logged a second time when it ends, with "sent" (the body bytes written) and "left" (whether
the client went away first).

As a program, for the C++ tests: `fake_hub.py CONFIG.json LOG.jsonl` prints "PORT <n>" once
listening and appends each request to LOG as one JSON line. CONFIG: {"token": str|null,
"files": [{"repo", "file", "data" | "b64", "lfs": bool}], "private": [repo, ...],
"breaks": [{"repo", "file", "counts": [bytes, ...]}], "corrupt": [{"repo", "file"}],
"renamed": {old: new}, "silent": [repo, ...], "oversized": [{"repo", "file"}]}. An oversized
answer is logged a second time when it ends, with "sent": the body bytes the client took.
The server exits when its parent process goes away.
"""
import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit

COMMIT = "0123456789abcdef0123456789abcdef01234567"
SILENCE = 20  # seconds a silent request is held before the connection is closed
OVERSIZE = 64 << 20  # body bytes of an oversized answer


class FakeHub:
    def __init__(self, token=None):
        self.token = token
        self.files = {}  # (repo, file) -> bytes
        self.lfs = set()  # (repo, file) sent through the content server
        self.private = set()
        self.breaks = {}  # (repo, file) -> list of byte counts, one per transfer, then whole
        self.slow = {}  # (repo, file) -> seconds the body of the next transfer takes to trickle in
        self.corrupt = set()  # (repo, file) whose content server bytes differ from their hash
        self.renamed = {}  # old repo id -> new repo id (a same-origin redirect)
        self.silent = set()  # repos whose requests get no answer at all (for SILENCE seconds)
        self.oversized = set()  # (repo, file) answered 200 with OVERSIZE bytes whatever the range
        self.requests = []
        self.lock = threading.Lock()
        self.log_path = None
        self._servers = []

    def add(self, repo, file, data, lfs=False):
        if isinstance(data, str):
            data = data.encode("utf-8")
        self.files[(repo, file)] = data
        if lfs:
            self.lfs.add((repo, file))

    def break_transfer(self, repo, file, *counts):
        """The next transfers of the file stop after these many body bytes each."""
        self.breaks[(repo, file)] = list(counts)

    def slow_transfer(self, repo, file, seconds):
        """The next transfer of the file sends its body in small pieces over `seconds`."""
        self.slow[(repo, file)] = seconds

    def log(self, who, handler, **extra):
        entry = {
            "server": who,
            "path": handler.path,
            "range": handler.headers.get("Range"),
            "auth": handler.headers.get("Authorization"),
            **extra,
        }
        with self.lock:
            self.requests.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def requests_for(self, suffix, server=None):
        with self.lock:
            return [r for r in self.requests if r["path"].split("?")[0].endswith(suffix)
                    and (server is None or r["server"] == server)]

    def start(self):
        hub = self._serve("hub")
        self.content = self._serve("content")
        self.url = "http://127.0.0.1:%d" % hub.server_address[1]
        self.content_url = "http://127.0.0.1:%d" % self.content.server_address[1]
        return self

    def stop(self):
        for s in self._servers:
            s.shutdown()
            s.server_close()

    def _serve(self, who):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            server_name = who

            def do_GET(self):
                fake.log(who, self)
                if who == "hub":
                    fake._hub_get(self)
                else:
                    fake._content_get(self)

            do_HEAD = do_GET

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self._servers.append(server)
        return server

    @staticmethod
    def _plain(h, status, text, headers=()):
        body = text.encode("utf-8")
        h.send_response(status)
        for k, v in headers:
            h.send_header(k, v)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def _hub_get(self, h):
        path = urlsplit(h.path).path
        marker = "/resolve/main/"
        if marker not in path:
            return self._plain(h, 404, "no route")
        repo, file = path[1:].split(marker, 1)
        repo, file = unquote(repo), unquote(file)
        if repo in self.silent:
            return self._stay_silent(h)
        if repo in self.renamed:
            target = "/%s/resolve/main/%s" % (self.renamed[repo], quote(file))
            return self._plain(h, 307, "moved", [("Location", target)])
        if repo in self.private and h.headers.get("Authorization") != "Bearer %s" % self.token:
            return self._plain(h, 401, "unauthorized", [("X-Error-Code", "GatedRepo")])
        data = self.files.get((repo, file))
        if data is None:
            return self._plain(h, 404, "Entry not found", [("X-Error-Code", "EntryNotFound")])
        if (repo, file) in self.lfs:
            sha = hashlib.sha256(data).hexdigest()
            return self._plain(h, 302, "Found", [
                ("Location", "%s/blobs/%s?repo=%s&file=%s" % (self.content_url, sha, quote(repo), quote(file))),
                ("X-Repo-Commit", COMMIT),
                ("X-Linked-Etag", '"%s"' % sha),
                ("X-Linked-Size", str(len(data))),
            ])
        etag = hashlib.sha1(data).hexdigest()
        if (repo, file) in self.oversized:
            return self._send_oversized(h, data, [("X-Repo-Commit", COMMIT), ("ETag", '"%s"' % etag),
                                                  ("X-Linked-Size", str(len(data)))])
        self._send_bytes(h, repo, file, data, [("X-Repo-Commit", COMMIT), ("ETag", '"%s"' % etag)])

    def _content_get(self, h):
        q = dict(p.split("=", 1) for p in urlsplit(h.path).query.split("&") if "=" in p)
        key = (unquote(q.get("repo", "")), unquote(q.get("file", "")))
        data = self.files.get(key)
        if data is None:
            return self._plain(h, 404, "no such blob")
        if key in self.corrupt:
            data = bytes(b ^ 0xFF for b in data)
        self._send_bytes(h, key[0], key[1], data, [])

    @staticmethod
    def _stay_silent(h):
        """Reads the request and says nothing until the client leaves or SILENCE passes."""
        h.close_connection = True
        end = time.time() + SILENCE
        h.connection.settimeout(0.1)
        while time.time() < end:
            try:
                if h.connection.recv(1, socket.MSG_PEEK) == b"":
                    return
            except socket.timeout:
                pass
            except OSError:
                return

    def _send_oversized(self, h, data, headers):
        """A 200 answer whose body repeats `data` up to OVERSIZE bytes, ending with the connection."""
        h.send_response(200)
        for k, v in headers:
            h.send_header(k, v)
        h.send_header("Connection", "close")
        h.end_headers()
        h.close_connection = True
        piece = (data or b"x") * (65536 // max(len(data), 1) + 1)
        sent = 0
        try:
            while sent < OVERSIZE:
                n = min(len(piece), OVERSIZE - sent)
                h.wfile.write(piece[:n])
                sent += n
            h.wfile.flush()
        except OSError:
            pass
        self.log("hub", h, sent=sent)

    def _send_bytes(self, h, repo, file, data, headers):
        start, end = 0, len(data) - 1
        rng = h.headers.get("Range")
        status = 200
        if rng and rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a)
            end = int(b) if b else len(data) - 1
            if start >= len(data):
                return self._plain(h, 416, "range not satisfiable", [("Content-Range", "bytes */%d" % len(data))] + headers)
            end = min(end, len(data) - 1)
            status = 206
        body = data[start:end + 1]
        cut = pace = None
        if h.command == "GET" and not (rng == "bytes=0-0"):
            with self.lock:
                pending = self.breaks.get((repo, file))
                if pending:
                    cut = pending.pop(0)
                pace = self.slow.pop((repo, file), None)
        h.send_response(status)
        for k, v in headers:
            h.send_header(k, v)
        if status == 206:
            h.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        h.send_header("Content-Length", str(len(body)))
        h.send_header("Accept-Ranges", "bytes")
        h.end_headers()
        if h.command == "HEAD":
            return
        if cut is not None and cut < len(body):
            h.wfile.write(body[:cut])
            h.wfile.flush()
            time.sleep(0.05)
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            h.close_connection = True
            return
        if pace is not None:
            return self._trickle(h, body, pace)
        h.wfile.write(body)

    def _trickle(self, h, body, seconds, pieces=100):
        """Writes `body` in `pieces` parts spread over `seconds`; stops when the client leaves."""
        size = -(-len(body) // pieces)
        sent, left = 0, False
        try:
            while sent < len(body):
                h.wfile.write(body[sent:sent + size])
                h.wfile.flush()
                sent = min(sent + size, len(body))
                time.sleep(seconds / pieces)
        except OSError:
            left = True
            h.close_connection = True
        self.log(h.server_name, h, sent=sent, left=left)


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    hub = FakeHub(token=config.get("token"))
    hub.log_path = log_path
    for entry in config.get("files", []):
        data = base64.b64decode(entry["b64"]) if "b64" in entry else entry.get("data", "").encode("utf-8")
        hub.add(entry["repo"], entry["file"], data, lfs=entry.get("lfs", False))
    hub.private = set(config.get("private", []))
    for b in config.get("breaks", []):
        hub.breaks[(b["repo"], b["file"])] = list(b["counts"])
    for c in config.get("corrupt", []):
        hub.corrupt.add((c["repo"], c["file"]))
    hub.renamed = dict(config.get("renamed", {}))
    hub.silent = set(config.get("silent", []))
    for o in config.get("oversized", []):
        hub.oversized.add((o["repo"], o["file"]))
    hub.start()
    parent = os.getppid()
    print("PORT %d" % int(hub.url.rsplit(":", 1)[1]), flush=True)
    while os.getppid() == parent:
        time.sleep(0.3)


if __name__ == "__main__":
    main()
