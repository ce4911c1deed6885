"""A fake ElevenLabs speech service on 127.0.0.1 for the Python tests: text-to-speech answers by
voice id, speech-to-text answers in turn, and every request recorded.

In a test: `fake = FakeElevenLabs(); fake.voice("v1", b"RIFF..."); fake.transcript({"text": "hi"});
fake.start()`, then point a model's endpoint at `fake.url`. Each request lands in
`fake.requests` as a dict with "method", "path", "headers" (a dict, lower-case names) and "body"
(bytes). An answer is (status, body bytes, content type); the last transcript answer repeats.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class FakeElevenLabs:
    def __init__(self):
        self.voices = {}  # voice id -> answer
        self.transcripts = []
        self.requests = []
        self._lock = threading.Lock()
        self._server = None

    def voice(self, voice_id, body, status=200):
        self.voices[voice_id] = (status, body, "audio/wav")

    def transcript(self, answer, status=200, content_type="application/json"):
        body = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
        self.transcripts.append((status, body, content_type))

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def start(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with fake._lock:
                    fake.requests.append({"method": "POST", "path": self.path,
                                          "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
                    path = urlsplit(self.path).path
                    answer = (404, b"no route", "text/plain")
                    if path.startswith("/v1/text-to-speech/"):
                        answer = fake.voices.get(path[len("/v1/text-to-speech/"):], answer)
                    elif path == "/v1/speech-to-text" and fake.transcripts:
                        answer = fake.transcripts.pop(0) if len(fake.transcripts) > 1 else fake.transcripts[0]
                status, data, ctype = answer
                self.send_response_only(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(ThreadingHTTPServer):
            daemon_threads = True

        self._server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
