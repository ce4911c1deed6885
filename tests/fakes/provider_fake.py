"""A scriptable HTTP(S) server on 127.0.0.1 for the C++ tests of the HTTP client and the remote
model providers.

usage: provider_fake.py CONFIG.json LOG.jsonl [--tls CERT KEY]

Prints "PORT <n>" once listening. Every request is appended to LOG as one JSON line
({"method", "path", "headers": [[name, value], ...], "body", "body_b64", "client_port"}) before
it is answered. CONFIG maps request paths (the part before "?") to a list of answers, given in
turn; the last one repeats. An answer:
  status      number (200)
  headers     [[name, value], ...]
  body        text, or body_b64 for raw bytes
  chunks      [{"data" | "b64", "delay": seconds}, ...]: a chunked body sent piece by piece
  delay       seconds to wait before the status line
  stall       seconds to wait after the chunks before ending the body
  abort       true: close the connection in the middle of the chunked body
  redirect    a Location to send with status 302
Unknown paths get 404 "no route". The server exits when its parent process goes away.
"""
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


def main():
    config_path, log_path = sys.argv[1], sys.argv[2]
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    routes = config.get("routes", {})
    counters = {}
    lock = threading.Lock()

    def next_answer(path):
        with lock:
            answers = routes.get(path)
            if not answers:
                return None
            i = counters.get(path, 0)
            counters[path] = i + 1
            return answers[min(i, len(answers) - 1)]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Head and body go out in separate writes; with Nagle's algorithm the body would wait
        # for the client's delayed acknowledgement (about 40 ms a response).
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def handle_one(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode(),
                "client_port": self.client_address[1],
            }
            with lock:
                with open(log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, separators=(",", ":")) + "\n")
            path = urlsplit(self.path).path if "://" in self.path else self.path.split("?")[0]
            answer = next_answer(path)
            if answer is None:
                answer = {"status": 404, "body": "no route"}
            self.answer(answer)

        def answer(self, a):
            if a.get("delay"):
                time.sleep(a["delay"])
            status = a.get("status", 302 if a.get("redirect") else 200)
            self.send_response_only(status)
            for k, v in a.get("headers", []):
                self.send_header(k, v)
            if a.get("redirect"):
                self.send_header("Location", a["redirect"])
            if "chunks" in a:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.flush()
                for c in a["chunks"]:
                    if c.get("delay"):
                        time.sleep(c["delay"])
                    data = base64.b64decode(c["b64"]) if "b64" in c else c.get("data", "").encode("utf-8")
                    if data:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                        self.wfile.flush()
                if a.get("stall"):
                    time.sleep(a["stall"])
                if a.get("abort"):
                    self.wfile.flush()
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            else:
                data = base64.b64decode(a["body_b64"]) if "body_b64" in a else a.get("body", "").encode("utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()

        do_GET = do_POST = do_PUT = do_DELETE = handle_one

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that hang up early (cancelled or stalled streams) are expected

    server = Server(("127.0.0.1", 0), Handler)
    if "--tls" in sys.argv:
        i = sys.argv.index("--tls")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[i + 1], sys.argv[i + 2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)

    parent = os.getppid()

    def watch_parent():
        while True:
            time.sleep(0.3)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
