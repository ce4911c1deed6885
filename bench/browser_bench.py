"""One observe step of a 2,000-element page in a real headless Chromium, end to end: the
accessibility tree, the boxes of its nodes, perception and rendering; and one type step of
4,000 characters into a text field.

    PYTHONPATH=build /usr/bin/python3 bench/browser_bench.py [--elements 2000] [--repeats 10] [--chars 4000]
    taskset -c 0,1 ...   (the same on two cores; the browsers inherit it)

The page is served from 127.0.0.1; the browser is launched and the page loaded outside the
clock. Each repeat times one browse script holding one observe. The anchor is the browser's own
Accessibility.getFullAXTree on the same page, asked over a DevTools pipe of a second browser
launched by this script, alone. The type step has two anchors from that browser: the same
"char" key events sent by this script, 512 in flight as the runtime sends them, which is what
the browser itself takes; and Input.insertText of the whole text as one edit, for scale only (a
page sees no key events from it). Prints the median, minimum and maximum, the ratios to the
anchors, the observation's element count and summary size, the CPUs and the load average.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import vek_native


FIELD = b'<!doctype html><title>Field</title><textarea aria-label="Field" cols=80 rows=40></textarea>'


def page(n):
    rows = []
    for i in range(n // 4):
        rows.append(f'<div><button>Button {i}</button><a href="#{i}">Link {i}</a>'
                    f'<input aria-label="Field {i}"><span>Text {i}</span></div>')
    return "<!doctype html><title>Many</title><body>" + "".join(rows) + "</body>"


class PipeBrowser:
    """A headless Chromium driven over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vek-bench-")
        to_child, from_child = os.pipe(), os.pipe()
        fds = {3: to_child[0], 4: from_child[1]}

        def pre():
            for fd, src in fds.items():
                os.dup2(src, fd)
                os.set_inheritable(fd, True)

        high = [os.dup(to_child[0]), os.dup(from_child[1])]
        fds = {3: high[0], 4: high[1]}
        self.proc = subprocess.Popen(
            [shutil.which("chromium"), "--headless=new", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup",
             f"--user-data-dir={self.folder}", "--remote-debugging-pipe"]
            + (["--no-sandbox"] if os.geteuid() == 0 else []) + ["about:blank"],
            preexec_fn=pre, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, env=dict(os.environ, TMPDIR=self.folder))
        for fd in (to_child[0], from_child[1], *high):
            os.close(fd)
        self.out = os.fdopen(to_child[1], "wb", buffering=0)
        self.inp = os.fdopen(from_child[0], "rb", buffering=0)
        self.rest, self.next_id = b"", 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.out.write(json.dumps(msg).encode() + b"\0")
        return self.next_id

    def answer(self, id):
        while True:
            parts = [self.rest]
            while b"\0" not in parts[-1]:
                parts.append(self.inp.read(1 << 20))
            head, self.rest = parts.pop().split(b"\0", 1)
            answer = json.loads(b"".join(parts) + head)
            if answer.get("id") == id:
                if "error" in answer:
                    raise RuntimeError(answer["error"])
                return answer["result"]

    def call(self, method, params=None, session=None):
        return self.answer(self.send(method, params, session))

    def call_all(self, method, params, session, in_flight=512):
        """Sends the commands in batches of `in_flight`, each batch's answers read in order."""
        for start in range(0, len(params), in_flight):
            for id in [self.send(method, p, session) for p in params[start:start + in_flight]]:
                self.answer(id)

    def page(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 720, "deviceScaleFactor": 1, "mobile": False}, session)
        self.load(url, session)
        return session

    def load(self, url, session):
        self.call("Page.navigate", {"url": url}, session)
        deadline = time.monotonic() + 30
        while self.call("Runtime.evaluate", {"expression": "document.readyState", "returnByValue": True},
                        session)["result"].get("value") != "complete":
            if time.monotonic() > deadline:
                raise RuntimeError("the anchor page did not load")
            time.sleep(0.05)

    def type_into_field(self, url, session, send):
        """Milliseconds `send` takes to type into the field of a fresh load of `url`; the text it
        left there."""
        self.load(url, session)
        self.call("Runtime.evaluate", {"expression": "document.querySelector('textarea').focus()"}, session)
        t = time.perf_counter()
        send()
        ms = (time.perf_counter() - t) * 1000
        field = self.call("Runtime.evaluate", {"expression": "document.querySelector('textarea').value",
                                               "returnByValue": True}, session)
        return ms, field["result"]["value"]

    def close(self):
        os.killpg(self.proc.pid, 9)  # the browser's helpers with it
        self.proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def spread(samples):
    return f"median {statistics.median(samples):.1f} ms, min {min(samples):.1f}, max {max(samples):.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elements", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=10)
    ap.add_argument("--chars", type=int, default=4000)
    args = ap.parse_args()
    body = page(args.elements).encode()

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            data = FIELD if self.path == "/field" else body
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    rt = vek_native.VekRuntime()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    rt.browser_run(json.dumps({"operations": [{"op": "navigate", "url": url}]}))
    observe = json.dumps({"operations": [{"op": "observe"}]})
    samples, data = [], None
    for _ in range(args.repeats):
        t = time.perf_counter()
        data = json.loads(rt.browser_run(observe))["steps"][0]["data"]
        samples.append((time.perf_counter() - t) * 1000)
    typed = []
    text = "abcdefghij" * (args.chars // 10)
    for _ in range(max(1, args.repeats // 3)):
        steps = json.loads(rt.browser_run(json.dumps({"operations": [
            {"op": "navigate", "url": url + "field"}, {"op": "observe"}]})))["steps"]
        assert all(s["status"] == "ok" for s in steps), steps
        t = time.perf_counter()
        step = json.loads(rt.browser_run(json.dumps({"operations": [
            {"op": "type", "element_id": "el_0", "text": text}]})))["steps"][0]
        typed.append((time.perf_counter() - t) * 1000)
        assert step["status"] == "ok", step
        check = json.loads(rt.browser_run(json.dumps({"operations": [
            {"op": "wait", "condition": f"a11y_contains_text:{text[-20:]}", "timeout_ms": 5000}]})))
        assert check["steps"][0]["data"]["success"], "the typed text did not arrive"
    rt.browser_close()

    anchor, char_anchor, insert_anchor = [], [], []
    pipe = PipeBrowser()
    try:
        session = pipe.page(url)
        for _ in range(args.repeats):
            t = time.perf_counter()
            pipe.call("Accessibility.getFullAXTree", {}, session)
            anchor.append((time.perf_counter() - t) * 1000)
        chars = [{"type": "char", "text": c} for c in text]
        for _ in typed:
            for into, send in ((char_anchor, lambda: pipe.call_all("Input.dispatchKeyEvent", chars, session)),
                                  (insert_anchor, lambda: pipe.call("Input.insertText", {"text": text}, session))):
                ms, left = pipe.type_into_field(url + "field", session, send)
                assert left == text, "the anchor's text did not arrive"
                into.append(ms)
    finally:
        pipe.close()
    ratio = statistics.median(samples) / statistics.median(anchor)
    print(f"observe of a {args.elements}-element page: {spread(samples)} ({args.repeats} repeats)")
    print(f"anchor Accessibility.getFullAXTree alone: {spread(anchor)}; observe / anchor {ratio:.2f}x")
    print(f"elements {data['element_count']}, summary {len(data['summary'])} bytes, "
          f"{data['summary'].count(chr(10) + '[el_')} interactive lines")
    print(f"type of {len(text)} characters: {spread(typed)} ({len(typed)} repeats), "
          f"{statistics.median(typed) / len(text) * 1000:.1f} us per character")
    print(f"anchor, the same char events from this script: {spread(char_anchor)}; "
          f"type / anchor {statistics.median(typed) / statistics.median(char_anchor):.2f}x")
    print(f"scale only, Input.insertText of the whole text: {spread(insert_anchor)}")
    print("load average", " ".join(f"{x:.2f}" for x in os.getloadavg()), "cpus", len(os.sched_getaffinity(0)),
          "threads", threading.active_count())


if __name__ == "__main__":
    main()
